// A simulated ONVIF device that answers WS-Discovery: it joins the group 239.255.255.250
// on its interface address, listens on port 3702, records every datagram it receives and
// answers each Probe with a ProbeMatches sent to the prober's address and port from its
// own address. The answer's Types, Scopes and XAddrs are the test's, and a test can hand
// it a whole answer text instead.
//
// It uses the network namespace of the thread that constructs it; multicast needs a real
// interface, so tests build it inside a namespace of their own, never on the machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct WsdDeviceOptions {
    std::string address;  // the device's own IPv4 address (answers come from it)
    std::string types = "tds:Device dn:NetworkVideoTransmitter";
    std::string scopes;   // plain text, escaped into the answer
    std::string xaddrs;   // plain text, escaped into the answer
    // When set, sent as it is instead of the answer built from the fields above.
    std::optional<std::string> raw_answer;
    bool answer = true;
};

struct WsdReceived {
    std::string from;  // "address:port"
    std::string text;
};

class WsdDevice {
public:
    explicit WsdDevice(WsdDeviceOptions options);
    ~WsdDevice();
    WsdDevice(const WsdDevice&) = delete;
    WsdDevice& operator=(const WsdDevice&) = delete;

    std::vector<WsdReceived> received() const;
    std::size_t answers_sent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
