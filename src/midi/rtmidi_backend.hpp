// MIDI input through RtMidi, from one MIDI system at a time: ALSA's sequencer where it can
// be opened, a running JACK server only where it cannot. Both at once would connect every
// controller twice wherever a bridge (a2jmidid, PipeWire's JACK library) shows ALSA's
// devices as JACK ports too. A source's id is its port name. When the system does not
// answer, the client cannot be created and a scan changes nothing. The messages of the
// sound libraries themselves and RtMidi's errors go to the log, each message once (a scan
// repeats them every 2 s).
#pragma once

#include "midi/midi_input.hpp"

#include <functional>
#include <memory>

namespace kelmar {

enum class MidiSystem { alsa, jack };

// Which system a scan lists; asked at every scan. Empty: ALSA when its sequencer opens,
// else JACK.
using MidiSystemChoice = std::function<MidiSystem()>;

std::shared_ptr<MidiBackend> make_rtmidi_backend(MidiSystemChoice choice = {});

}  // namespace kelmar
