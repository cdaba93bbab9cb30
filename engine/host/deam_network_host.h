// The daemon host as the network services below it see it: the presence
// service reads the local node's attributes and posts its events through
// it, the binding service hands the engine its control requests and posts
// its events. Service control fills these parts of each service's
// configuration when it starts them; tests and tools that start a service
// on a running host do the same.
#pragma once

#include "net/bind_service.h"
#include "net/node_service.h"

// The node attributes of the running host as the presence service's fields
// (the sealed status included) and its event topic.
void deam_attach_node_service(p2p_node_service_config* config);

// The running host's control signal (ENGINE_CONTROL_SIGNAL), media signal
// (ENGINE_MEDIA_SIGNAL) and event topic.
void deam_attach_bind_service(p2p_bind_service_config* config);
