// The service's addresses and the sign-in's bearer token, from the build settings.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ambrell {

// What the commands' requests are sent to and signed with.
struct ServiceSettings {
  std::string apiBaseUrl;
  std::string ipExtractUrl;
  std::string loginBearerToken;
};
ServiceSettings service_settings();
// Points every later request at another service; tests use a local one.
void override_service_settings_for_testing(ServiceSettings settings);

// The address-extraction URL for a package's extraction token and a region (empty: any).
std::string extraction_url(std::string_view mealtoken, std::string_view area);

// The service's addresses that the pages link to: siteUrl, ipLookupUrl, supportChatUrl.
nlohmann::json page_service_settings();

}  // namespace ambrell
