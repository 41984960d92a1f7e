// The starter files of a new app.
#include "node/skeleton.h"

#include <fmt/format.h>

#include "app/config.h"

namespace vennic::node {

namespace {

// The styles are inline and there is no script, so the page needs no second request. It is used as
// it stands and never goes through fmt, which is why the CSS can have single braces. The text
// starts right after the opening parenthesis, so its first byte is the "<" of the doctype.
// SkeletonTest pins the size and the hash, so even a whitespace edit must be matched there.
constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vennic app</title>
<style>
  :root {
    color-scheme: light dark;
    --bg: #f6f5f1;
    --card: #ffffff;
    --text: #1d1c1a;
    --muted: #6b6862;
    --line: #e4e1da;
    --accent: #2f7d4f;
    --accent-bg: #e3f2e8;
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --bg: #141413;
      --card: #1d1d1b;
      --text: #eeece6;
      --muted: #9c9890;
      --line: #2e2d2a;
      --accent: #6fcf97;
      --accent-bg: #1c3326;
    }
  }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 24px;
    background: var(--bg);
    color: var(--text);
    font: 16px/1.55 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, sans-serif;
  }
  .card {
    width: 100%;
    max-width: 440px;
    padding: 36px 32px 28px;
    background: var(--card);
    border: 1px solid var(--line);
    border-radius: 14px;
    box-shadow: 0 1px 2px rgba(0, 0, 0, 0.04), 0 8px 24px rgba(0, 0, 0, 0.06);
  }
  .badge {
    display: inline-flex;
    align-items: center;
    gap: 6px;
    padding: 3px 10px;
    border-radius: 999px;
    background: var(--accent-bg);
    color: var(--accent);
    font-size: 13px;
    font-weight: 600;
  }
  .badge::before {
    content: "";
    width: 7px;
    height: 7px;
    border-radius: 50%;
    background: var(--accent);
  }
  h1 { margin: 18px 0 8px; font-size: 26px; line-height: 1.25; }
  p { margin: 0; color: var(--muted); }
  code {
    padding: 1px 5px;
    border-radius: 5px;
    background: var(--bg);
    border: 1px solid var(--line);
    color: var(--text);
    font-size: 14px;
  }
  footer {
    margin-top: 28px;
    padding-top: 16px;
    border-top: 1px solid var(--line);
    color: var(--muted);
    font: 14px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
  }
  .cursor {
    display: inline-block;
    width: 0.6em;
    height: 1.1em;
    margin-left: 2px;
    vertical-align: text-bottom;
    background: var(--muted);
    animation: blink 1.1s steps(1) infinite;
  }
  @keyframes blink { 50% { opacity: 0; } }
</style>
</head>
<body>
  <main class="card">
    <span class="badge">Ready</span>
    <h1>Nothing here yet</h1>
    <p>This app is live and waiting for something to serve. Edit <code>public/index.html</code>, or ask the assistant to build something.</p>
    <footer>vennic<span class="cursor"></span></footer>
  </main>
</body>
</html>
)html";

// This is a format string: its three placeholders take the name, the URL and the tools text, in
// that order. A literal brace added to the text has to be doubled, unlike in the page above.
constexpr std::string_view kReadme = R"md(# {}

**This app is a stub.** It serves a static placeholder page; nothing has been built yet.

- URL: {}
- Mode: static, serving `public/` (with its placeholder `index.html`)
- In the container: {}

## Suggested stack

One program compiled into a single file, with its frontend embedded, so that
one file is uploaded and nothing else is installed. An interpreted language
works too, and so does plain HTML in static mode.

## This file

This README is the app's description and worklog. Its owner sees it, and the
assistant reads it first whenever it next works on the app. Replace this text
with what the app is, and keep it current.
)md";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the life of the
// program.
std::string_view PlaceholderPage() { return kPlaceholderPage; }

std::string SkeletonReadme(std::string_view name, std::string_view url, std::string_view tools) {
  // fmt::runtime moves the check of the template from the build to the call, where a malformed one
  // throws. Arguments are inserted without being scanned again, so the name "a{}" gives the
  // heading "# a{}".
  return fmt::format(fmt::runtime(kReadme), name, url, tools);
}

// Builds the set in memory only and leaves writing it to the caller. The kind is compared exactly
// with "chat", so an empty or unknown kind gets the full set.
std::map<std::string, std::string> skeletonFiles(std::string_view name, std::string_view url,
                                                 std::string_view tools, std::string_view kind) {
  std::map<std::string, std::string> files;
  // Added before the chat check so that both kinds of home have it. Login programs look for this
  // file in the home directory and keep their greeting quiet when it exists.
  files[".hushlogin"] = "";
  if (kind == "chat") return files;
  files[std::string(app::kConfigFile)] = std::string(app::ConfigStub());
  // The key includes a directory, so whoever writes the set must create "public" first. The page
  // and the README both mention this location in their text, and would have to change along with
  // it.
  files["public/index.html"] = std::string(kPlaceholderPage);
  files["README.md"] = SkeletonReadme(name, url, tools);
  return files;
}

}  // namespace vennic::node
