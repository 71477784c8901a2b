// The page API script (ui/page_api.js, compiled in): the page object
// window.vorlisk with its command call and event subscription, and the carrier
// prelude that each host puts before it.
#pragma once

#include <string>
#include <string_view>

namespace vorlisk {

extern const std::string_view PAGE_API_SCRIPT;

// The complete start-up script of one window: the carrier settings, then the page
// API. `kind` is "webkit" or "http"; `token` is sent only by the http carrier.
std::string page_start_script(std::string_view kind, std::string_view window_label, std::string_view token = {});

// `document` with the start-up script placed before every script of its own: as
// the first child of <head> when there is one, else right after <html> or the
// doctype, else at the very front.
std::string inject_start_script(std::string_view document, std::string_view script);

}  // namespace vorlisk
