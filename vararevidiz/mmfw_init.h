// Media start: the pipeline signal, GStreamer with its plug-in modules, the
// two built-in plug-ins and the codec catalogue.
//
// mmfw_init runs on the thread that starts the media services, never while
// pipelines exist, and is not re-entrant. GStreamer is initialised and the
// modules are loaded by the first start that gets that far; they stay for
// the life of the process. mmfw_term undoes the rest.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

// Name of the signal every provider and consumer reports pipeline events on.
constexpr const char* MMFW_PIPELINE_SIGNAL = "8084192F00613DD7187BC4F5262850EF";

// Number of plug-in modules media start loads.
constexpr int MMFW_MODULE_COUNT = 23;

// Module file names ("libgstapp.so") and the Debian package of each, in the
// order they are loaded.
const char* mmfw_module_name(int index);
const char* mmfw_module_package(int index);

// GStreamer's own plug-in folder, where the modules come from when the
// store records no folder.
const char* mmfw_gst_plugins_dir();

// Brings the framework up: creates the pipeline signal; the first time,
// initialises GStreamer (GST_DEBUG "0"), loads every module from the
// plug-in folder ("fs.path" index 10 of the replace-mode store, else
// GStreamer's own folder) and registers "liverate" and "libyuv"; checks the
// catalogue class (1 or 2) and level (0 to 2); rebuilds, sorts and publishes
// the codec catalogue; detects libyuv's processor features. Fails at the
// first failing step (mmfw_init_failure tells which).
int mmfw_init(int catalogue_class, int level);

// Loads the modules from folder (null or empty: GStreamer's own folder) and
// adds them to the default registry. Fails at the first module that cannot
// be loaded (the rest are not tried).
int mmfw_load_plugins(const char* folder);

// The reason of the last failed mmfw_init or mmfw_load_plugins ("" when
// the last one succeeded). Valid until the next call of either.
const char* mmfw_init_failure();

// libyuv's processor features as media start detected them (0 before).
int mmfw_libyuv_cpu_flags();

// The media services' stop: frees the cached frame converter, empties the
// codec catalogue, destroys the pipeline signal. GStreamer and its modules
// stay.
void mmfw_term();
