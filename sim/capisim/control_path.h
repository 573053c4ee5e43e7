// Where the capisim program listens for its control connections.
#pragma once

#include <string>

namespace capisim {

// ZUVA_CAPISIM_SOCKET, else capisim.sock in the runtime folder (made when
// missing); empty when there is no runtime folder.
std::string ControlSocketPath();

}  // namespace capisim
