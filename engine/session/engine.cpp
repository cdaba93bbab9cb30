/*
 * Starts, stops and steers the process's single media engine. engine_start builds the engine from
 * the media framework upward: device monitor, profile and playback managers, evaluation, binding
 * table, then the topic and signal subscriptions, and publishes it in engine_current. engine_stop
 * takes that pointer back and releases the parts; a start that fails halfway uses the same path.
 * While the engine runs, engine_on_command receives it as callback word 0 and either hands a
 * command on or changes a manager's configuration under that manager's lock.
 */
#include "engine.h"

#include <cstring>
#include <new>

#include "deam_host.h"
#include "deam_service_control.h"
#include "engine_binding.h"
#include "engine_commands.h"
#include "engine_broadcast.h"
#include "engine_control_call.h"
#include "engine_local_media.h"
#include "engine_providers.h"
#include "engine_evaluation.h"
#include "engine_events.h"
#include "engine_messages.h"
#include "engine_picture.h"
#include "local_media_settings.h"
#include "mmfw_discovery.h"
#include "mmfw_init.h"
#include "runtime/netcallback.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettopic.h"

// Null unless an engine is published. A start stores it as its last step and a stop exchanges it
// for null, so of two concurrent stops only one gets the engine to tear down.
std::atomic<engine_context*> engine_current{nullptr};

namespace {

// The media framework state: one per process, made by a start and freed by
// the stop (the frame converter cache, the catalogue, the pipeline signal).
std::atomic<int32_t> media_state{0};

// The pointer_capture and capture_option set here are starting values; engine_on_command
// overwrites them in the running manager's config.
profile_manager_config profile_config_of(const engine_config& c, const netxid& scheduler)
{
    profile_manager_config p{};
    p.send_mask = c.send_mask;
    p.audio = {c.audio.reexport_mode, c.audio.encoder_index, c.audio.source_kinds, c.audio.capture_source};
    p.video = {c.video.profile_value, c.video.encoder_index, c.video.source_kinds, c.video.capture_source};
    p.pointer_capture = c.video.profile_flag1;
    p.capture_option = c.video.profile_flag2;
    p.capture_value = c.video.profile_value2;
    p.scheduler = scheduler;
    netxid_from_str(&p.pool, DEAM_HOST_POOL);
    p.combined = c.engine_value;
    return p;
}

// The two delays are starting values as well: engine_cmd_playback_delay replaces them later.
playback_manager_config playback_config_of(const engine_config& c, const netxid& scheduler)
{
    playback_manager_config p{};
    p.receive_mask = c.receive_mask;
    p.audio = {c.audio.decoder_index, c.audio.playback_value, c.audio.playback_device};
    p.video = {c.video.decoder_index, c.video.playback_value, c.video.playback_device};
    p.audio_delay_ns = c.audio.playback_delay_ns;
    p.video_delay_ns = c.video.playback_delay_ns;
    p.scheduler = scheduler;
    netxid_from_str(&p.pool, DEAM_HOST_POOL);
    return p;
}

// Copies the command's record into *out: false (nothing copied) when the
// payload is shorter than the record.
template <typename Record>
bool read_record(const netqueue_entry* m, Record* out)
{
    // A longer payload is accepted and its extra bytes are ignored. Copying also means the payload
    // needs no particular alignment.
    if (!m->payload || m->length < sizeof(Record))
        return false;
    std::memcpy(out, m->payload, sizeof(Record));
    return true;
}

} // namespace

// Follows the framework claim, not engine_current: it is already true while a start is still
// building and stays true until a stop has finished mmfw_term.
bool engine_media_state_exists() { return media_state.load() != 0; }

// Returns netresult_bad_argument for a null config and netresult_refused for every other failure,
// after giving back what was made so far.
int32_t engine_start(const engine_config* config)
{
    if (!config)
        return netresult_bad_argument;
    // Only an early exit: two starts can both pass it, and the compare-exchange on media_state
    // below decides between them.
    if (engine_current.load())
        return netresult_refused;
    auto* engine = new (std::nothrow) engine_context();
    if (!engine)
        return netresult_refused;
    engine->config = *config;
    netxid_from_str(&engine->event_topic, "DA2C5472A45AEC34C729AAFC6A5B3F30");
    netxid_from_str(&engine->command_topic, "3EE9AA43CAB550BA949DEDF84BE1AB0D");
    netxid_from_str(&engine->media_signal, ENGINE_MEDIA_SIGNAL);
    netxid_from_str(&engine->control_signal, ENGINE_CONTROL_SIGNAL);
    netxid_from_str(&engine->pipeline_signal, MMFW_PIPELINE_SIGNAL);
    netxid_from_str(&engine->scheduler, NETSCHED_DEFAULT_NAME);

    // engine_stop works on whatever engine_current holds, so the half-built engine is published
    // first for it to find. Its checks of keys, ids and flags let it skip the steps that were not
    // reached.
    auto fail = [&]() {
        engine_current.store(engine);
        engine_stop();
        return int32_t(netresult_refused);
    };

    // The loser deletes its engine directly. Going through fail() would overwrite engine_current
    // and could displace the engine of the start that won.
    int32_t expected = 0;
    if (!media_state.compare_exchange_strong(expected, 1)) {
        delete engine;
        return netresult_refused;
    }
    // Set before mmfw_init so that a failed init still makes engine_stop clear media_state;
    // otherwise every later start would be refused.
    engine->media_started = 1;
    if (mmfw_init(config->media_init_arg1, config->media_init_arg2) != 0)
        return fail();

    if (config->send_mask != 0) {
        mmfw_source_filter_head filter{};
        filter.direction = 1;
        // One filter covers both media: bit 0 for audio, bit 1 for video, each set when the low
        // two bits of its source kinds are not zero. Audio kinds 1 and video kinds 2 give media 3
        // and kind 3; kinds 0 and 2 give media 2 and kind 2. When media is 0 no monitor is made.
        filter.media = ((config->audio.source_kinds & 3) ? 1 : 0) | ((config->video.source_kinds & 3) ? 2 : 0);
        filter.kind = (config->audio.source_kinds | config->video.source_kinds) & 3;
        if (filter.media != 0) {
            if (mmfw_device_monitor_create(&filter) != 0)
                return fail();
            engine->device_monitor = 1;
        }
    }

    const profile_manager_config pc = profile_config_of(*config, engine->scheduler);
    profile_manager_config with_hook = pc;
    // The hook's context is the engine itself, so the profile manager has to be destroyed before
    // the engine is deleted.
    with_hook.configured = engine_on_profile_event;
    with_hook.configured_context = engine;
    engine->profiles = profile_manager_create(&with_hook);
    const playback_manager_config bc = playback_config_of(*config, engine->scheduler);
    // Skipped when the profile manager is missing, so the one null test below covers both
    // managers.
    engine->playback = engine->profiles ? playback_manager_create(&bc) : nullptr;
    if (!engine->playback)
        return fail();
    engine->evaluation = engine_eval_context_create(engine->profiles, &engine->evaluating);
    if (!engine->evaluation)
        return fail();

    binding_table_config tc{};
    tc.send_mask = config->send_mask;
    tc.receive_mask = config->receive_mask;
    tc.table_value = config->binding_table_value;
    local_media_settings* lms = local_media_settings_current.load();
    tc.p2p_count = local_media_settings_quality(lms, local_media_p2p_channels);
    tc.broadcast_count = local_media_settings_quality(lms, local_media_broadcast_channels);
    tc.scheduler = engine->scheduler;
    engine->bindings = binding_table_create(&tc);
    if (!engine->bindings)
        return fail();

    // Subscribing comes after the managers, evaluation and binding table exist: a command may
    // arrive at once, and engine_on_command uses them without null checks.
    netcallback_spec events = netcallback_make<nettopic_callback>(engine_on_binding_event, engine);
    netcallback_spec commands = netcallback_make<nettopic_callback>(engine_on_command, engine);
    netcallback_spec control = netcallback_make<netsignal_fn>(engine_on_control_call, engine);
    netcallback_spec pipeline = netcallback_make<netsignal_fn>(engine_on_pipeline_event, engine);
    engine->event_key = nettopic_subscribe(&engine->event_topic, &events);
    engine->command_key = nettopic_subscribe(&engine->command_topic, &commands);
    engine->control_id = netsignal_connect(&engine->control_signal, &control);
    engine->pipeline_id = netsignal_connect(&engine->pipeline_signal, &pipeline);
    if (!engine->event_key || !engine->command_key || !engine->control_id || !engine->pipeline_id)
        return fail();

    // Created early but started last, when the handlers are connected; a failure here still
    // unwinds everything.
    if (engine->device_monitor && mmfw_device_monitor_start() != 0)
        return fail();
    // Handlers may already have run by now, since they get the engine from their callback words
    // and not from this pointer.
    engine_current.store(engine);
    return netresult_ok;
}

// Does nothing when no engine is published, so a repeated call is harmless.
void engine_stop()
{
    engine_context* engine = engine_current.exchange(nullptr);
    if (!engine)
        return;
    engine_cancel_end_tasks(engine);
    // Inputs are disconnected before the objects their handlers use are destroyed.
    if (engine->command_key)
        nettopic_unsubscribe(&engine->command_topic, engine->command_key);
    if (engine->event_key)
        nettopic_unsubscribe(&engine->event_topic, engine->event_key);
    if (engine->control_id)
        netsignal_disconnect(&engine->control_signal, engine->control_id);
    if (engine->pipeline_id)
        netsignal_disconnect(&engine->pipeline_signal, engine->pipeline_id);
    engine_standalone_stop(engine);
    // The evaluation context was given the profile manager and a pointer into the engine, so it
    // goes before both.
    engine_eval_context_destroy(&engine->evaluation);
    profile_manager_destroy(&engine->profiles);
    playback_manager_destroy(&engine->playback);
    binding_table_destroy(&engine->bindings);
    if (engine->device_monitor)
        mmfw_device_monitor_destroy();
    if (engine->media_started) {
        mmfw_term();
        // Cleared only after mmfw_term. engine_current is already null here, so this value is what
        // keeps a new start from initialising the framework during its shutdown.
        media_state.store(0);
    }
    delete engine;
}

// Loads the pointer without taking it, so the engine stays published and a later engine_stop still
// does the teardown.
void engine_halt_pipelines()
{
    engine_context* engine = engine_current.load();
    if (engine)
        engine_stop_media(engine);
}

void engine_install()
{
    // Static, so the pointer handed over stays valid after this function returns.
    static const deam_engine_ops ops{engine_start, engine_stop, engine_halt_pipelines};
    deam_set_engine_ops(&ops);
}

// Returns 0 whatever happens: a command whose payload is missing or too short is dropped without a
// report.
int engine_on_command(const netqueue_entry* m, void** words)
{
    auto* engine = static_cast<engine_context*>(words[0]);
    if (!engine || !m)
        return 0;
    switch (m->type) {
    case engine_cmd_bind:
        // The descriptor is passed on in place, as a pointer into the message, unlike the small
        // records that read_record copies.
        if (m->payload && m->length >= sizeof(engine_session_desc))
            engine_on_bind_command(engine, static_cast<const engine_session_desc*>(m->payload));
        break;
    case engine_cmd_unbind:
        if (m->payload && m->length >= sizeof(engine_session_desc))
            engine_unbind(engine, static_cast<const engine_session_desc*>(m->payload));
        break;
    case engine_cmd_broadcast_start:
    case engine_cmd_broadcast_stop:
        if (m->payload && m->length >= sizeof(engine_broadcast_request)) {
            const auto* request = static_cast<const engine_broadcast_request*>(m->payload);
            if (m->type == engine_cmd_broadcast_start)
                engine_on_broadcast_start(engine, request);
            else
                engine_on_broadcast_stop(engine, request);
        }
        break;
    case engine_cmd_playback_delay: {
        engine_playback_delay_request r;
        if (read_record(m, &r)) {
            std::lock_guard<std::mutex> hold(engine->playback->lock);
            // Kind 0 sets audio only, 1 video only, and any other value both: kind 2 with 40000000
            // ns delays audio and video by 40 ms each.
            if (r.kind != 1)
                engine->playback->config.audio_delay_ns = static_cast<uint64_t>(r.delay_ns);
            if (r.kind != 0)
                engine->playback->config.video_delay_ns = static_cast<uint64_t>(r.delay_ns);
        }
        break;
    }
    case engine_cmd_bitrate_policy: {
        int32_t policy;
        // Goes to the shared local media settings, not into this engine's own configuration.
        if (read_record(m, &policy))
            local_media_settings_set_quality(local_media_settings_current.load(), local_media_bitrate_policy, policy);
        break;
    }
    case engine_cmd_pointer_capture:
    case engine_cmd_capture_option: {
        engine_option_request r;
        if (read_record(m, &r)) {
            // Both commands carry the same record, and the message type picks the field that takes
            // its value.
            std::lock_guard<std::mutex> hold(engine->profiles->lock);
            (m->type == engine_cmd_pointer_capture ? engine->profiles->config.pointer_capture
                                                   : engine->profiles->config.capture_option) = r.value;
        }
        break;
    }
    case engine_cmd_brightness:
    case engine_cmd_contrast:
    case engine_cmd_saturation:
    case engine_cmd_hue:
    case engine_cmd_picture_scale:
    case engine_cmd_force_aspect:
    case engine_cmd_render_rectangle:
    case engine_cmd_expose_video:
        // Eight commands share this handler, so it gets the whole entry and can tell them apart by
        // type.
        engine_picture_command(engine, m);
        break;
    case engine_cmd_evaluation_start:
        // Only a null payload is stopped here; the length goes along because no fixed record size
        // is checked.
        if (m->payload)
            engine_evaluation_start(engine->evaluation, m->payload, m->length);
        break;
    case engine_cmd_evaluation_stop:
        engine_evaluation_reset(engine->evaluation);
        break;
    default:
        // engine_cmd_nothing, engine_cmd_no_effect and
        // engine_cmd_sample_batching: providers are made without an
        // aggregation buffer, so every sample goes alone whatever it asks.
        break;
    }
    return 0;
}
