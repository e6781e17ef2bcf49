// placeholder
export const LOCALE_TABLES = {};
