/*
 * Assembles the Containerfile text once, embeds the login profile in it as base64, and derives the
 * image tag from a hash of the finished text. Editing the profile or a package line therefore
 * changes the tag, and the short form of that tag later names the base directory. The UUID check
 * guards keys that become directory names.
 */
#include "workspace/recipe.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "base/random.h"

namespace vennic::workspace {
namespace {

constexpr std::string_view kProfile =
    "# vennic: shell defaults for every login shell in this workspace\n"
    "alias ls='ls --color=auto'\n"
    "alias ll='ls -alF'\n"
    "alias la='ls -A'\n"
    "alias l='ls -CF'\n"
    "alias grep='grep --color=auto'\n"
    "if [ -x /usr/bin/dircolors ]; then\n"
    "  eval \"$(dircolors -b)\"\n"
    "fi\n"
    "export PS1='\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ '\n";

std::string Base64(std::string_view in) {
  // Three input bytes give four characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 8 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this drops it.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string BuildContainerfile() {
  std::string r;
  r += "# vennic workspace: the root filesystem every app container starts from.\n";
  r += "FROM docker.io/library/debian:stable-slim\n";
  r += "\n";
  r += "RUN apt-get update \\\n";
  r += " && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \\\n";
  r += "      bash ca-certificates curl git htop less nano openssh-sftp-server procps rsync vim \\\n";
  r += "      sqlite3 \\\n";
  r += "      python3 python3-venv python3-pip python3-flask python3-requests gunicorn \\\n";
  r += "      golang-go \\\n";
  r += "      nodejs npm \\\n";
  r += "      php-cli \\\n";
  r += "      unzip zip \\\n";
  r += "      dnsutils iproute2 \\\n";
  r += "      file xxd jq \\\n";
  // Same RUN step as the install, so the package lists never enter a layer.
  r += " && rm -rf /var/lib/apt/lists/*\n";
  r += "\n";
  r += "# The login profile travels as base64 so that the escapes of the prompt\n";
  r += "# reach the file intact; a multi-line step is not read the same way by\n";
  r += "# every builder version.\n";
  // Base64 has no single quote, so the shell quoting holds whatever the script contains.
  r += "RUN echo '" + Base64(kProfile) + "' | base64 -d > /etc/profile.d/vennic.sh\n";
  r += "\n";
  r += "CMD [\"/bin/bash\"]\n";
  return r;
}

}  // namespace

const std::string& ProfileScript() {
  static const std::string s(kProfile);
  return s;
}

const std::string& Containerfile() {
  static const std::string s = BuildContainerfile();
  return s;
}

std::string ImageTagFor(std::string_view recipe) {
  return std::string(kImageRepo) + Sha256Hex(recipe).substr(0, 12);
}

std::string ImageTag() { return ImageTagFor(Containerfile()); }

std::string ShortTag(std::string_view tag) {
  // The last colon, because a registry port also has one; "host:5000/repo" without a tag gives
  // "5000/repo".
  auto i = tag.rfind(':');
  if (i == std::string_view::npos) return std::string(tag);
  return std::string(tag.substr(i + 1));
}

bool IsBaseUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      // Upper case is refused too, since BaseByKey compares keys as exact strings.
      return false;
    }
  }
  return true;
}

}  // namespace vennic::workspace
