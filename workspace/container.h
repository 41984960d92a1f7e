// The app container recipe: the exact podman argument list that creates an
// app's container, its configuration hash and the label that carries it.
// Pure functions that cannot fail; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "store/app.h"
#include "workspace/names.h"

namespace vennic::workspace {

// The argument list after "podman" that creates an app's container. cfg is
// the app's parsed configuration, or null when loading it failed; of the app
// record the identifier, the name and the port are read. Limits of 0 or less
// add none; an empty bind address publishes on 127.0.0.1.
std::vector<std::string> CreateArgs(const app::Config* cfg, const store::App& app,
                                    std::string_view subvolume, std::string_view socket_file,
                                    std::string_view tool_path, int64_t memory_mb,
                                    std::string_view version, int64_t cpu_milli, const IDs& ids,
                                    std::string_view bind_address, bool ipv6);

// The two volumes every app container gets: the in-container tool at
// /usr/bin/vennic and the app socket's directory at /run/vennic, read-only.
void AppendCommonMounts(std::vector<std::string>& args, std::string_view tool_path,
                        std::string_view socket_file);

// 16 hex digits: the first 8 bytes of the SHA-256 of the arguments joined by
// NUL bytes, with every "--hostname" pair left out (a rename alone keeps the
// hash).
std::string ConfigHash(const std::vector<std::string>& args);

// The arguments with "--label" "vennic.config=<hash>" inserted before the
// last four elements (before "--rootfs"), so the command stays last.
std::vector<std::string> WithConfigLabel(std::vector<std::string> args, std::string_view hash);

}  // namespace vennic::workspace
