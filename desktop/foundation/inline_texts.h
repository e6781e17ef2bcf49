// English halves of the inline (English, Simplified Chinese) text pairs written in the
// code instead of a catalogue key: console help and prompts, tray and menu-bar labels.
// Other languages find them in the embedded tables by the English text.
#pragma once

#include <span>

namespace velora {

std::span<const char* const> InlineTextEnglish();

}  // namespace velora
