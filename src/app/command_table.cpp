// The command table: every command, registered by its area's register function.
#include "app/commands.hpp"

namespace kelmar {

void register_desk_commands(CommandTable& table);
void register_channel_commands(CommandTable& table);
void register_show_commands(CommandTable& table);
void register_discover_commands(CommandTable& table);
void register_act_commands(CommandTable& table);
void register_album_commands(CommandTable& table);
void register_link_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_stream_commands(CommandTable& table);
void register_tally_commands(CommandTable& table);
void register_midi_commands(CommandTable& table);
void register_ndi_commands(CommandTable& table);
void register_ndi_view_commands(CommandTable& table);
void register_control_commands(CommandTable& table);
void register_recording_commands(CommandTable& table);

CommandTable build_command_table()
{
    CommandTable table;
    register_desk_commands(table);
    register_channel_commands(table);
    register_show_commands(table);
    register_discover_commands(table);
    register_act_commands(table);
    register_album_commands(table);
    register_link_commands(table);
    register_audio_commands(table);
    register_stream_commands(table);
    register_tally_commands(table);
    register_midi_commands(table);
    register_ndi_commands(table);
    register_ndi_view_commands(table);
    register_control_commands(table);
    register_recording_commands(table);
    return table;
}

}  // namespace kelmar
