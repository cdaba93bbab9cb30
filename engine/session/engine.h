// The media engine: the process-wide object that binds peers to media
// pipelines. It exists while the node's services run with the media role:
// the services start makes it with engine_start and the services stop ends
// it with engine_stop.
//
// It owns the binding table with its statistics task, the profile manager
// (capture side) and the playback manager, starts the media framework and
// the device monitor, and attaches four handlers:
//
//   engine_on_command         subscriber of the command topic (engine_commands.h)
//   engine_on_binding_event   subscriber of the event topic (delivery events)
//   engine_on_control_call    connection of engine_control_signal (0x5400-0x544A)
//   engine_on_pipeline_event  connection of the pipeline signal (0x5A00-0x5A08)
//
// The engine has no lock of its own: every handler may run at once on its
// own thread, and the objects they share lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "binding_table.h"
#include "deam_services_config.h"
#include "profile_manager.h"
#include "runtime/netqueue.h"
#include "runtime/netxid.h"

struct engine_eval_context;

struct engine_context {
    netxid event_topic;
    netxid command_topic;
    netxid media_signal;
    netxid control_signal;
    netxid pipeline_signal;
    std::mutex config_lock;           // the selected encoder and decoder indices
    std::mutex media_lock;            // one media preparation at a time: they share the settings' lists
    engine_config config;
    binding_table* bindings;
    profile_manager* profiles;
    playback_manager* playback;
    uint64_t command_key;
    uint64_t event_key;
    uint64_t control_id;
    uint64_t pipeline_id;
    std::atomic<int32_t> evaluating;  // 1 while the evaluation thread runs: offers are refused
    engine_eval_context* evaluation;  // engine_cmd_evaluation_start, _stop
    std::mutex buffers_lock;
    profile_work_buffer buffers[2];   // control 0x5402
    netxid scheduler;
    int32_t device_monitor;           // 1 when the engine made the device monitor
    int32_t media_started;            // 1 when mmfw_init succeeded
    std::mutex end_lock;              // end_tasks (held while a cancel waits for a running end task)
    std::map<std::string, std::pair<uint64_t, uint64_t>> end_tasks; // per binding channel: end task id, descriptor handle
    std::mutex finals_lock;           // held_finals (taken by the end tasks themselves)
    // Per binding channel: the final event (code, descriptor) of an ended
    // binding whose record waits for its last stream to close.
    std::map<std::string, std::pair<uint32_t, engine_session_desc>> held_finals;
};

// The running engine, or null.
extern std::atomic<engine_context*> engine_current;

// Starts the engine from the configuration. 0; netresult_bad_argument null configuration;
// netresult_refused an engine exists already (it stays untouched) or a step failed
// (everything made is torn down: no media framework state is left).
int32_t engine_start(const engine_config* config);
// Destroys the engine; nothing when none exists.
void engine_stop();
// Stops every running provider and every consumer (the node goes offline).
void engine_halt_pipelines();
// Makes the services start and stop drive this engine.
void engine_install();

// Command-topic subscriber (words[0] = the engine).
int engine_on_command(const netqueue_entry* message, void** words);

// Whether a media framework state exists (between a start's media step and
// the stop): for tests of the start's failure paths.
bool engine_media_state_exists();
