// capiservice.h - supplementary services of the CAPI adapter: hold and
// retrieve, the reservation of a line for a consultation call, call
// transfer (explicit and implicit ECT, line interconnect, three-party
// conference, local bridging), the conference itself and call deflection.
//
// The exports check the calls' states, send their FACILITY_REQ (selector 3,
// or 5 for line interconnect) and answer 0 or the put result; the outcome
// reaches the server later as the events 9 to 13, from the confirmation
// (a refusal, with its info) or from the indication. A request the
// controller refuses without naming its function is matched by its message
// number, so its event still comes. The handlers run on the message thread.
#pragma once

#include <cstddef>
#include <cstdint>

int CapiServiceRequest(int channel, int service);
int CapiCallTransfer(int heldChannel, int activeChannel, int mode);
int CapiConference(int heldChannel, int activeChannel, int begin);

// Ring answer 32: deflects the ringing call to `number`; 0 or the put
// result. A deflection the network refuses answers the CONNECT_IND
// (message number `connectNumber`) with reject 32.
int CapiDeflect(int channel, uint16_t connectNumber, const char* number);

// FACILITY_CONF and FACILITY_IND of selectors 3 and 5 (parameter struct `p`
// of `n` bytes, null when absent). The confirmation handler answers false
// for what it leaves to its caller (the services a controller offers).
bool CapiOnServiceConf(uint16_t number, uint32_t ident, uint16_t info, uint16_t selector, const uint8_t* p,
                       size_t n);
void CapiOnServiceInd(uint16_t number, int channel, uint32_t ident, uint16_t selector, const uint8_t* p, size_t n);
