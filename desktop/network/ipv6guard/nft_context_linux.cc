/*
 * Wraps a libnftables context so that command text goes in and JSON or a one-line error comes out,
 * with a follow-up table listing to tell an absent table from other failures.
 */
#include "desktop/network/ipv6guard/nft_context.h"

#include <nftables/libnftables.h>

#include "desktop/network/ipv6guard/nft_table_json.h"
#include "internal/runtime/strings.h"

namespace velora {

Result<std::unique_ptr<NftContext>> NftContext::Open() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return Error::New("nftables: cannot create a context");
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    nft_ctx_free(ctx);
    return Error::New("nftables: cannot buffer output");
  }
  return std::unique_ptr<NftContext>(new NftContext(ctx));
}

NftContext::~NftContext() { nft_ctx_free(ctx_); }

Result<std::string> NftContext::Run(const std::string& commands) {
  const int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
  // Both buffers belong to the context and the next run overwrites them, so the text is copied
  // into strings before returning.
  const char* out = nft_ctx_get_output_buffer(ctx_);
  const char* err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) {
    std::string message = TrimmedString(err ? err : "");
    // The first line carries the reason; the rest repeats the command.
    if (size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    if (message.empty()) message = "command failed";
    return Error::New("nftables: " + message);
  }
  return std::string(out ? out : "");
}

Result<std::optional<std::string>> NftContext::RunOnTable(std::string_view family, std::string_view name,
                                                         const std::string& commands) {
  auto out = Run(commands);
  if (out.ok()) return std::optional<std::string>(std::move(*out));
  // This second run replaces the first one's buffers; out still holds its own message. If the
  // listing fails, cannot be parsed or does contain the table, the first error is returned, as
  // absence is not proven.
  auto tables = Run("list tables");
  if (!tables.ok()) return out.error();
  auto table = parseNftTableListing(*tables, family, name);
  if (!table.ok() || table->has_value()) return out.error();
  return std::optional<std::string>();
}

}  // namespace velora
