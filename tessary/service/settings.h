// The Tessary settings read from the environment at start: the API URL and
// the API key the environment gives, if any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::tessary {

// The Tessary service endpoint used when TESSARY_API_URL is not set.
inline constexpr const char* kDefaultTessaryApiUrl = "https://api.norvane.com/apps/tessary/api";

struct TessarySettings {
  // As configured, trailing slashes included; users strip them (base_url_of).
  std::string api_url;
  // The key from TESSARY_API_KEY, untrimmed; absent when there is none.
  std::optional<std::string> api_key;
};

// TESSARY_API_URL when set and valid UTF-8 (an empty value stays empty), else
// the default endpoint; TESSARY_API_KEY when set, valid UTF-8 and not blank.
// Never fails.
TessarySettings load_tessary_settings();

// The base URL: `api_url` less every trailing "/" (nothing else is trimmed).
std::string base_url_of(std::string_view api_url);

}  // namespace nv::tessary
