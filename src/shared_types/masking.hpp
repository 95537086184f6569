#pragma once
// Keeping secrets out of log lines.
#include <string>
#include <string_view>
#include <vector>

namespace brelm::shared_types {

// The system's mask: the first four and last four characters around "****"; "****" alone for a
// value of eight characters or fewer. Characters are UTF-8 code points, so a character is never cut.
std::string mask_secret(std::string_view value);

// A name that holds key, secret, token, password or auth, in any case.
bool is_secret_key(std::string_view name);

// A flag, field or header name that names a secret. The name is cut into parts (at '-', '_', '.'
// and where a lower-case letter meets an upper-case one; trailing digits dropped). A part counts
// when it is token, secret, password, passwd, credential (or ends in password, secret or
// credential), auth, oauth, pat, authorization or apikey, or key not named by the part before it
// as a plain one (primary, sort, foreign, hot, public, ...), or key or token run together with
// a credential's word (accesstoken, secretkey). Whole parts: --keep-alive, --author, --path,
// --max-tokens, --keyboard, monkey and hotkey name nothing secret, --api-key, --clientSecret,
// --auth-token, npm.authToken and X-Api-Key do; a negated switch (--no-auth) never does.
bool is_secret_flag_name(std::string_view name);

// Credentials inside every URL of the text, wherever it stands: the user-info part ("user:pass@")
// becomes "****@", and query parameters whose name looks secret or signs the URL (a presigned
// URL's X-Amz-Signature, a "sig") get their value masked. A URL ends at white space, a quote or an
// angle bracket. Text without a URL comes back unchanged.
std::string mask_url_credentials(std::string_view text);

// A line of free text (an outside program's output, a command line in one string) in its log form:
// URL credentials as mask_url_credentials; the value of a secret-named field or header written
// with ':', '=' or a tab and any spacing or quoting, JSON carried inside a JSON string included
// ({\"token\":\"X\"}) and a name written with JSON escapes ({"\u0070assword":"X"})
// ("Authorization: Bearer X" keeps its scheme word, also written without the colon; "Cookie: ..."
// is masked to the end of its quotes or line); and the word after a secret-named flag
// ("--token X", "--password 'X'"). A field named by the one word "key" is judged with the word
// written before it ("Primary key: id" stays). Everything else stays as it was.
std::string mask_text(std::string_view text);

// mask_text of a line of an outside program's output after every occurrence of a secret the
// program was given (`known_secrets`, matched exactly, so also where it stands bare) is masked.
std::string mask_line(std::string_view line, const std::vector<std::string>& known_secrets = {});

// Adds a secret value the program hands a child to `secrets` (for mask_line on the child's
// output): the value, and the credentials of "Bearer X" (its last word) alone. Values shorter
// than six characters are left to the patterns of mask_text: a bare "0" or "true" of a switch
// named like a secret would otherwise mask every such word.
void add_given_secret(std::vector<std::string>& secrets, std::string_view value);

// The one rule for which values of a configuration handed to a child (an MCP server's entries and
// arguments, wherever they stand) are secrets. A named entry (an environment variable, a header, a
// member) holds one when its name looks secret (is_secret_key) or it is a cookie.
bool is_secret_entry_name(std::string_view name);
// In an argument list, the argument after a secret-named flag alone in its argument ("--token"),
// unless it is itself a "--" flag; a "--token=X" carries its value in itself.
bool is_secret_flag_alone(std::string_view arg);
// Adds the secrets of an argument list to `secrets` (add_given_secret): each value after a flag
// alone (is_secret_flag_alone), and the value of each secret-named "--name=value".
void add_argument_secrets(std::vector<std::string>& secrets, const std::vector<std::string>& args);

// Where a line that goes on past `text` may be cut, so that each piece masked alone (mask_line)
// masks what the whole line would: never inside a secret-named field and its value, a URL, a
// known secret, or a character, and never where what follows `text` could still decide one.
// `take` is the last such place at or below `max_piece` (or the end of a first unit longer than
// that), 0 when there is none yet. With `must_cut` (the line has grown too long to keep waiting),
// a first unit that is an unbroken word is cut at `max_piece`, and one that may still hold a
// secret is dropped with the rest of the line (`drop_rest`).
struct SafeCut {
  std::size_t take = 0;
  bool drop_rest = false;
};
SafeCut safe_line_cut(std::string_view text, std::size_t max_piece, bool must_cut,
                      const std::vector<std::string>& known_secrets = {});

// The log form of one environment (or metadata) entry: masked when the name looks secret,
// otherwise in the form of mask_text.
std::string mask_env_value(std::string_view name, std::string_view value);

// The log form of a command line's arguments: the argument after a secret-named "--name" flag is
// masked whole (unless it is itself a "--" flag), and every argument gets the form of mask_text.
std::vector<std::string> mask_args(const std::vector<std::string>& args);

}  // namespace brelm::shared_types
