// MIDI input through RtMidi: every source of ALSA's sequencer and of a running JACK
// server. A source's id is its port name. When neither answers, the client cannot be
// created and a scan changes nothing. The messages of the sound libraries themselves and
// RtMidi's errors go to the log, each message once (a scan repeats them every 2 s).
#pragma once

#include "midi/midi_input.hpp"

#include <memory>

namespace kelmar {

std::shared_ptr<MidiBackend> make_rtmidi_backend();

}  // namespace kelmar
