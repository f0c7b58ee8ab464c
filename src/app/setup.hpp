// The setup hook: runs once on the event-loop thread when the window "main" exists and
// before any page command is answered. It builds and installs the menu, loads the desk,
// creates the channel objects with their notifiers and starts the enabled ones, creates
// the other shared objects, assembles AppState, starts the background tasks and
// registers AppState with the shell.
//
// The steps live in setup.cpp in their fixed order; a subsystem adds its step at its
// place there (each step is one function of SetupContext).
#pragma once

#include "core/credentials.hpp"
#include "core/result.hpp"
#include "desk/records.hpp"
#include "platform/shell.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelmar {

class MidiBackend;

// `args`: the program's arguments, program path first (a show file named there opens).
Result<void> setup_application(AppHandle& app, std::vector<std::string> args);

// What tests replace: the credential store (the Secret Service by default); and the
// program's arguments.
struct SetupOptions {
    std::shared_ptr<CredentialStore> credentials;
    std::vector<std::string> arguments;
    // The HTTP cameras' background monitors; tests that drive a pass themselves leave
    // them out.
    bool camera_monitors = true;
    // The MIDI system; RtMidi when none is given.
    std::shared_ptr<MidiBackend> midi_backend = nullptr;
    // The remote-control supervisor (it listens and takes the desk-change marks); tests
    // that read the marks or every event themselves leave it out.
    bool remote_control = true;
    // Where the NDI runtime is looked for; the usual places when empty.
    std::vector<std::string> ndi_runtime_candidates = {};
};
Result<void> setup_application_with(AppHandle& app, SetupOptions options);

}  // namespace kelmar
