// The host's side of the single-instance claim (claim_single_instance in webview.hpp): how a
// later start reaches the first instance.
#pragma once

namespace ambrell::platform {

// The listening socket on which later starts ask the first instance to bring its windows to
// the front; -1 when this process holds no claim, or holds one without that way in. A
// connection is the whole request.
int instance_request_socket();

// Takes every waiting request off the socket; true when there was at least one. A socket that
// fails is closed, and instance_request_socket() answers -1 from then on.
bool take_instance_requests();

}  // namespace ambrell::platform
