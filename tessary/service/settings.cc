/*
 * Reads the service URL and key from the environment and trims trailing slashes to form the base
 * URL.
 */
#include "tessary/service/settings.h"

#include "common/text.h"

namespace nv::tessary {

TessarySettings load_tessary_settings() {
  TessarySettings settings;
  auto url = env_var("TESSARY_API_URL");
  settings.api_url = url && is_valid_utf8(*url) ? *url : kDefaultTessaryApiUrl;
  auto key = env_var("TESSARY_API_KEY");
  if (key && is_valid_utf8(*key) && !is_blank(*key)) settings.api_key = std::move(*key);
  return settings;
}

std::string base_url_of(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  return std::string(api_url);
}

}  // namespace nv::tessary
