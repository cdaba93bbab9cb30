// A running engine in this process: the daemon host, the service control
// context, the local media settings of a start record and the engine, with
// test sources for capture. Tests change the configuration before start().
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "../../tests/services_fixture.h"
#include "deam_service_control.h"
#include "engine.h"
#include "engine_control_call.h"
#include "event_log.h"
#include "local_media_settings.h"
#include "mmfw_source.h"
#include "../../../vararevidiz/tests/pipeline_fixture.h"

class engine_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(deam_start(), netresult_ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        record_ = services_fixture::record(0xA);
        ASSERT_EQ(local_media_settings_create(&record_), netresult_ok);
        mmfw_test::store_linux_choices();
        deam_engine_config_build(&config_, &record_);
        config_.send_mask = 3;
        config_.receive_mask = 0;
        config_.audio.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
        config_.video.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
        config_.audio.encoder_index = -1;
        config_.video.encoder_index = -1;
        config_.audio.decoder_index = -1;
        config_.video.decoder_index = -1;
    }
    void TearDown() override
    {
        engine_stop();
        log_.detach();
        local_media_settings_destroy();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }
    engine_context* start()
    {
        EXPECT_EQ(engine_start(&config_), netresult_ok);
        return engine_current.load();
    }
    // Calls the engine's control handler as the signal would.
    int32_t control(uint32_t code, const void* request, uint64_t length, void* answer = nullptr)
    {
        void* words[2] = {engine_current.load(), nullptr};
        return engine_on_control_call(code, request, length, reinterpret_cast<uint64_t>(answer), 0, words);
    }
    template <typename T>
    int32_t control(uint32_t code, const T& request, void* answer = nullptr)
    {
        return control(code, &request, sizeof request, answer);
    }

    deam_services_config record_{};
    engine_config config_{};
    event_log log_;
};
