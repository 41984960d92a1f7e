// The built-in workspace recipe and the names derived from it.
//
// Every app container starts from one workspace image built from the recipe
// below; its tag follows the recipe text, so any change to the text gives a
// new image and a new base subvolume. All functions here are pure and safe
// for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/sha256.h"

namespace vennic::workspace {

// Repository part of every workspace image tag.
inline constexpr std::string_view kImageRepo = "localhost/vennic-workspace:";

// The Containerfile text built into the daemon.
const std::string& Containerfile();

// The login profile script that the recipe writes to /etc/profile.d/vennic.sh.
const std::string& ProfileScript();

// "localhost/vennic-workspace:" + the first 12 hex digits of the SHA-256 of
// the recipe text.
std::string ImageTagFor(std::string_view recipe);
// ImageTagFor(Containerfile()).
std::string ImageTag();

// What follows the last ":" of an image tag; the whole tag without one.
std::string ShortTag(std::string_view tag);

// A base key: a UUID in btrfs's dashed lowercase text form.
bool IsBaseUUID(std::string_view text);

}  // namespace vennic::workspace
