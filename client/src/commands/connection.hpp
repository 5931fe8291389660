// The connection commands: connect through an address the service hands out, disconnect, and
// the exit's stop of both forwarders.
#pragma once

#include <string>
#include <string_view>

namespace ambrell {

// Stops whatever listens on LINK_PORT, asks the service for an address of the package (and
// region) and starts a chained forwarder on LINK_PORT for each address of the reply. Answers
// the reply's body unchanged; the empty text when the request fails or the body is not JSON.
std::string lianjie(std::string_view mealtoken, std::string_view area);

// Stops the chained forwarder on LINK_PORT; a port that cannot be found is reported and
// nothing is stopped. The disconnect command is this one step.
void stop_link_forwarder();

// Stops the forwarders on API_PORT and LINK_PORT, and starts none from now on.
void exit_system();

}  // namespace ambrell
