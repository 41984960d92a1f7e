/*
 * Produces the text of the guide by filling named placeholders in a fixed template. GuideText is
 * the entry point: it has Wrap break the toolchain sentence into lines, has DocsURL derive the
 * documentation address from the app's URL, and formats both in with the name, URL and port. The
 * functions keep no state and do no input or output, so the same arguments give the same text.
 */
#include "appcli/guide.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace vennic::appcli {

// Stored as one unbroken line, since Wrap sets the line breaks when the guide is built. The extern
// declaration in the header gives this const external linkage; without it the name would be local
// to this source file.
const char* const kToolchainSentence =
    "Preinstalled: Python 3 (with venv, pip, Flask, requests and gunicorn), the Go toolchain "
    "(its compiler is memory-hungry, so build with care on a small memory budget), Node.js with "
    "npm, the PHP command-line interpreter, sqlite3, and git, curl, jq, file, unzip, rsync, "
    "htop, vim and nano; for anything else use the system package manager (apt-get install).";

namespace {

// A fmt format string: a literal brace would have to be doubled, and each placeholder needs an
// argument of the same name in GuideText. The two spaces before {toolchain} indent its first line
// only and must match the indent passed to Wrap.
constexpr const char* kGuide = R"(This is the app "{name}", served at {url}
It listens on port {port}, which is provided to the app as $PORT.

WHERE THINGS GO
  public/      the web root; "mode: static" serves exactly this directory
  bin/         binaries and scripts the app runs; "run:" points at one of them
  log/         the app's output, which "vennic logs" reads
  src/         the app's source code
  docs/        the app's own documentation
  vennic.yml   how the app runs
  README.md    what the app is, and its work log
  Directories are made as files are written into them. An app that serves
  files itself must point at public/, never at the home directory: the home
  also holds vennic.yml and .ssh/.

HOW TO RUN SOMETHING
  The app is described in vennic.yml and made live with "vennic deploy".
  mode: static   serves public/ with nothing to run.
  mode: app      runs the "run:" command, which must listen on 0.0.0.0:$PORT.
  Keep a one-line "description:" in vennic.yml: the app's page shows it, and
  the next assistant session starts from it.

WHAT IS INSTALLED
  {toolchain}
  You are root in this container, so the system's package manager works.
  Installed packages persist with the app's disk, count against its disk
  budget and are covered by its snapshots.
  Keep the source in src/ and build it with a "prepare:" step, since the
  build runs where the app runs:
    prepare: go build -o bin/server ./src
    run: bin/server

REACHING VENNIC FROM YOUR APP
  The container API is reachable as http://127.0.0.1:2586 and as the Unix
  socket /run/vennic/vennic.sock. Useful routes:
    /api/container/self          this app's name, URL and port
    /api/container/connections   a granted credential, per run
    /api/container/assistant     ask a model (no API key of your own needed);
                                 /api/container/assistant/models lists the
                                 model ids

COMMANDS
  vennic deploy        apply vennic.yml and (re)start the app
  vennic start/stop    start or stop the run: command, keeping the container
  vennic restart       restart the run: command (fast; no container recreate)
  vennic poweroff      stop the container and keep it off across reboots
                       (vennic poweron or vennic reboot brings it back)
  vennic status        show the app's service status
  vennic logs -f       follow the app's output

Full documentation: {docs}
)";

}  // namespace

// Fills greedily: a word joins the current line if it fits together with one space, otherwise it
// starts the next. width does not count the indent, so 74 with a two-space indent gives lines of
// up to 76 characters.
std::string Wrap(std::string_view text, size_t width, std::string_view indent) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string> lines;
  std::string line;
  // The header has no increment because the body moves i itself, by one over a space or to the end
  // of a word.
  for (size_t i = 0; i < text.size();) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    // With width 5, "aa" and "bb" make 2 + 1 + 2 = 5 and share a line, while a following "cc"
    // would make 8 and breaks it. The test for an empty line keeps an overlong word from pushing a
    // blank line ahead of itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Text that is empty or all white space leaves no line, and the result is an empty string.
  if (!line.empty()) lines.push_back(std::move(line));
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    // The indent follows a line feed only, so the caller places the first line.
    if (k > 0) {
      out += '\n';
      out += indent;
    }
    out += lines[k];
  }
  return out;
}

std::string DocsURL(std::string_view app_url) {
  constexpr std::string_view kHttps = "https://";
  // substr cuts its count to what is there, so a URL shorter than the scheme, even an empty one,
  // compares unequal instead of throwing. The comparison is case-sensitive.
  if (app_url.substr(0, kHttps.size()) == kHttps) {
    std::string_view rest = app_url.substr(kHttps.size());
    size_t dot = rest.find('.');
    if (dot != std::string_view::npos) {
      return std::string(kHttps) + std::string(rest.substr(dot + 1)) + "/docs";
    }
  }
  return "the vennic web app";
}

std::string GuideText(std::string_view name, std::string_view url, int64_t port) {
  return fmt::format(kGuide, fmt::arg("name", name), fmt::arg("url", url), fmt::arg("port", port),
                     fmt::arg("toolchain", Wrap(kToolchainSentence, 74, "  ")),
                     fmt::arg("docs", DocsURL(url)));
}

}  // namespace vennic::appcli
