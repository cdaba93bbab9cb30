// A callback with its user data and an extra word, as topic subscriptions and
// signal connections take them.
//
// The record is stored by copy in the item of the subscriber or connection
// table. When the owner calls back, it passes the address of the stored user
// word; the extra word follows it, so the callback reads them as
// words[0] (user data) and words[1] (extra).
//
// Each owner has its own callback type (a signal callback takes the emitted
// arguments, a topic subscriber the delivered message). The record keeps the
// function as a generic pointer; netcallback_cast turns it back into the
// owner's type right before the call.
#pragma once

#include <cstdint>

// The generic function pointer stored in a netcallback_spec.
using netcallback_fn = void (*)();

struct netcallback_spec {
    netcallback_fn callback; // the owner's function type, stored generically
    void* user;              // user data; the callback gets its address
    void* extra;             // extra word, right after user
};

// Stores a typed function in a spec.
template <typename Fn>
inline netcallback_spec netcallback_make(Fn fn, void* user, void* extra = nullptr)
{
    return netcallback_spec{reinterpret_cast<netcallback_fn>(fn), user, extra};
}

// The stored function as the owner's type Fn (nullptr stays nullptr).
template <typename Fn>
inline Fn netcallback_cast(netcallback_fn fn)
{
    return reinterpret_cast<Fn>(fn);
}

struct nettable;
struct nettable_item;

// Construct callback of tables whose items hold a netcallback_spec right
// after the item header (topic subscribers, signal connections): copies the
// spec given as construct argument into the item. Refuses (netresult_refused)
// a missing item or argument and a spec without callback.
int netcallback_item_construct(nettable* table, nettable_item* item, void* argument, void* context);

