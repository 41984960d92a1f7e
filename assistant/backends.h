// Assistant backends, their models and prices, and the redaction of token
// values. These programs define them; the control plane chooses among them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vennic::assistant {

// The credentials a backend may need.
struct Credentials {
  std::string anthropic_api_key;
  std::string claude_code_oauth_token;
};

struct Model {
  std::string slug;
  std::string label;
  std::string id;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  virtual bool Configured(const Credentials& creds) const = 0;
  virtual std::vector<Model> Models() const = 0;
};

// Adds a backend to the registry, which stays stably sorted with the backend
// named "claude" first. Safe to call from several threads.
void Register(std::shared_ptr<const Backend> backend);
// The registered backends in order; the two built-in ones ("claude",
// "anthropic") are always there.
std::vector<std::shared_ptr<const Backend>> Backends();

// Prices of a model, in dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
};
// Prices by model id.
const std::map<std::string, Price>& Prices();

// Matches a quoted "access_token" or "refresh_token" key up to the opening
// quote of its value (first group), the value, and its closing quote
// (second group): replacing with "\\1...\\2" drops the value.
const re2::RE2& TokenValuePattern();

}  // namespace vennic::assistant
