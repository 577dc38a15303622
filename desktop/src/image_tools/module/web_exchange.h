#pragma once
// The module's libcurl side of HttpClient (bg_removal/http_client.h): the
// shared pool, one exchange, and the URL parser the result downloads use.
// Thread-safe: exchanges on one pool from any number of threads at once.
#include "desktop/src/image_tools/image_tools_table.h"

namespace quorvane::desktop::image_tools_module {

WebPool* open_web_pool();
void close_web_pool(WebPool* pool);
WebOutcome exchange(WebPool& pool, const HttpClientOptions& options, const HttpRequest& request,
                    const HttpClient::OnHead& on_head, const HttpClient::OnChunk& on_chunk,
                    const std::atomic<bool>& stopped);
std::optional<WebOrigin> origin_of(const std::string& url);

}  // namespace quorvane::desktop::image_tools_module
