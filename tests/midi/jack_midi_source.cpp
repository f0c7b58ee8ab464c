// A MIDI source for the end-to-end tests: a virtual output port "Pad" of a JACK client
// "KelmarTest" on the server JACK_DEFAULT_SERVER names. Waits (at most 10 s) for the
// server, prints "ready", then sends one message per line of standard input, written as
// hexadecimal bytes ("b0 15 40"); ends at the end of its input.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        jack_status_t status;
        if (jack_client_t* c = jack_client_open("kelmar-source-probe", JackNoStartServer, &status)) {
            jack_client_close(c);
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            std::cerr << "jack_midi_source: no JACK server\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    try {
        RtMidiOut out(RtMidi::UNIX_JACK, "KelmarTest");
        out.openVirtualPort("Pad");
        std::cout << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::vector<unsigned char> bytes;
            unsigned value;
            while (in >> std::hex >> value) bytes.push_back(static_cast<unsigned char>(value));
            if (!bytes.empty()) out.sendMessage(&bytes);
        }
    } catch (const RtMidiError& e) {
        std::cerr << "jack_midi_source: " << e.getMessage() << "\n";
        return 1;
    }
    return 0;
}
