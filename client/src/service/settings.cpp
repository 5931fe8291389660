/*
 * Keeps the service settings for the whole process, starting from the build values and replaceable
 * under a mutex. extraction_url reads them on each call and so follows a replacement, while
 * page_service_settings takes the build values directly and does not.
 */
#include "service/settings.hpp"

#include "build_settings.hpp"
#include "service/form_encoding.hpp"

#include <mutex>

namespace ambrell {
namespace {

std::mutex serviceSettingsMutex;
ServiceSettings currentServiceSettings{build::apiBaseUrl, build::ipExtractUrl,
                                       build::loginBearerToken};

}  // namespace

// Returns a copy, because a reference would be read after the lock is released.
ServiceSettings service_settings() {
  std::lock_guard lock(serviceSettingsMutex);
  return currentServiceSettings;
}

void override_service_settings_for_testing(ServiceSettings settings) {
  std::lock_guard lock(serviceSettingsMutex);
  currentServiceSettings = std::move(settings);
}

std::string extraction_url(std::string_view mealtoken, std::string_view area) {
  // The configured URL must not carry a query, since "?" is added here. Both arguments are
  // encoded, so an "&" inside one cannot start another parameter.
  return service_settings().ipExtractUrl + "?token=" + form_urlencode_component(mealtoken) +
         "&limit=1&type=1&split=0&data_format=json&showTimeEnd=true&area=" +
         form_urlencode_component(area);
}

nlohmann::json page_service_settings() {
  return {{"siteUrl", build::serviceWebsiteUrl},
          {"ipLookupUrl", build::ipLookupUrl},
          {"supportChatUrl", build::supportChatUrl}};
}

}  // namespace ambrell
