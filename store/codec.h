// How the records that carry the store's records (the node's API, the
// link's responses) write and read them through base/fields.h. Pure
// functions; safe from any thread.
#pragma once

#include "base/fields.h"
#include "store/app.h"
#include "store/snapshot.h"
#include "store/usage.h"

namespace vennic::fields {

template <>
struct Codec<store::App> : CodecOf<store::App, store::AppToJSON, store::AppFromJSON> {};
template <>
struct Codec<store::Snapshot>
    : CodecOf<store::Snapshot, store::SnapshotToJSON, store::SnapshotFromJSON> {};
template <>
struct Codec<store::AssistantUsage>
    : CodecOf<store::AssistantUsage, store::AssistantUsageToJSON, store::AssistantUsageFromJSON> {};

}  // namespace vennic::fields
