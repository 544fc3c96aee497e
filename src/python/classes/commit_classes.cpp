// Commit and Actor.
#include <optional>
#include <string_view>

#include "python/classes/result_class.h"

namespace korvane::python {
namespace {

using api::Actor;
using api::Commit;

// The UTF-8 forms of the characters with the White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Gives the length in bytes, not characters: 1 for a space, 2 for U+00A0, 3 for U+2003. No table
// entry is empty, so 0 can only mean that nothing matched.
std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view w : kWhiteSpace) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

// Comparing whole encodings from the end cannot cut into another character, since a UTF-8 sequence
// does not occur inside the encoding of a different one.
std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view w : kWhiteSpace) {
    if (text.ends_with(w)) return w.size();
  }
  return 0;
}

// Removes one character per round until a helper returns 0, which also ends the loops on empty
// text. The result is a view into the caller's storage and is valid only as long as that is.
std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

// The returned view points into c.message, so it must not outlive the Commit.
std::optional<std::string_view> commit_subject(const Commit& c) {
  if (!c.message) return std::nullopt;
  // Trimming first skips leading blank lines. "\n\nFix x\r\n\r\nDetails" becomes "Fix
  // x\r\n\r\nDetails", the cut at the newline leaves "Fix x\r", and dropping the carriage return
  // gives "Fix x". Without a newline, find returns npos and the whole message is the line.
  std::string_view message = trim(*c.message);
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  // A trimmed message starts with a visible character, so the line is empty only when the message
  // is empty or all white space.
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string_view> commit_body(const Commit& c) {
  if (!c.message) return std::nullopt;
  // The same trim as in commit_subject, so both split at the same newline and no text lands in
  // both.
  std::string_view message = trim(*c.message);
  std::size_t newline = message.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  // Removes the blank line that usually separates subject and body, but also any indentation of
  // the first body line. Blank lines further down stay.
  std::string_view body = trim(message.substr(newline + 1));
  if (body.empty()) return std::nullopt;
  return body;
}

// The first eight bytes of the hash, cut back to the last whole character.
std::string_view short_hash(std::string_view hash) {
  if (hash.size() <= 8) return hash;
  // hash[end] is the first byte left out; the size check above makes reading it valid. If it is a
  // continuation byte (10xxxxxx), the cut would split a character, so it moves back: seven ASCII
  // bytes followed by a two-byte character give 7, not 8.
  std::size_t end = 8;
  while (end > 0 && (static_cast<unsigned char>(hash[end]) & 0xC0) == 0x80) --end;
  return hash.substr(0, end);
}

// A commit without authors or without a subject shows empty quoted text there, so the repr does
// not tell missing from empty.
std::string commit_repr(const Commit& c) {
  std::string_view author = c.authors.empty() ? std::string_view() : std::string_view(c.authors.front().name);
  return fmt::format("Commit(hash={}, author={}, message={})", korvane::quoted(short_hash(c.ref.hash)),
                     korvane::quoted(author), korvane::quoted(commit_subject(c).value_or(std::string_view())));
}

// Makes the Python object while the Commit behind the view is still at hand; an absent text
// becomes None.
PyResult<PyObj> optional_text(std::optional<std::string_view> text) {
  if (!text) return PyObj::borrow(Py_None);
  return to_py(*text);
}

// These wrappers give the property table the PyResult form it needs, while commit_repr uses the
// plain view directly.
PyResult<PyObj> commit_subject_value(const Commit& c) { return optional_text(commit_subject(c)); }
PyResult<PyObj> commit_body_value(const Commit& c) { return optional_text(commit_body(c)); }

PyResult<PyObj> commit_author(const Commit& c) {
  if (c.authors.empty()) return PyObj::borrow(Py_None);
  // The actor is copied into a new Python object, so the Commit's own list is untouched.
  return create_object_of_actor(c.authors.front());
}

PyResult<PyObj> commit_parent_merge_ref(const Commit& c) {
  // The count is tested before parent_hashes[1] is read. A parent ref that is a tag or detached
  // also gives None, even for a merge.
  if (c.parent_hashes.size() < 2 || c.parent_ref.type != api::RefType::Branch) return PyObj::borrow(Py_None);
  // Pairs the parent ref's name with the second parent's hash: name "dev" and hashes [a, b] give
  // the branch dev at b. Further parents are ignored.
  return refs::branch_into_pyobject(api::Branch{c.parent_ref.name, c.parent_hashes[1]});
}

// `field` entries expose a member of the record, `computed` ones call a function above. The
// commit_class argument may be named ahead of its definition because a header declares it extern.
constexpr ClassEntry commit_entries[] = {
    field<Commit, commit_class, &Commit::ref>("ref", "The ref (branch, tag, or detached) this commit is on."),
    field<Commit, commit_class, &Commit::message>("message", "The commit message."),
    field<Commit, commit_class, &Commit::authors>("authors", "The authors of the commit."),
    field<Commit, commit_class, &Commit::authored_date>("authored_date", "The date the commit was authored."),
    field<Commit, commit_class, &Commit::committer>("committer", "The committer of the commit."),
    field<Commit, commit_class, &Commit::committed_date>("committed_date", "The date the commit was committed."),
    field<Commit, commit_class, &Commit::parent_ref>("parent_ref", "The parent ref."),
    field<Commit, commit_class, &Commit::parent_hashes>("parent_hashes", "The parent commit hashes."),
    field<Commit, commit_class, &Commit::properties>("properties", "Custom properties on the commit."),
    field<Commit, commit_class, &Commit::signed_off_by>("signed_off_by", "Actors who signed off on the commit."),
    computed<Commit, commit_class, commit_author>("author", "The first author of the commit."),
    computed<Commit, commit_class, commit_subject_value>("subject", "The subject line of the commit message."),
    computed<Commit, commit_class, commit_body_value>(
        "body", "The body of the commit message. `None` if the message has no body."),
    computed<Commit, commit_class, commit_parent_merge_ref>(
        "parent_merge_ref",
        "For merge commits, the branch that was merged in (second parent). `None` for regular commits."),
};
const PyType_Slot commit_slots[] = {repr_slot<Commit, commit_class, commit_repr>()};
const ClassItems commit_items{commit_entries, commit_slots};

// Unlike in commit_repr, a missing value is left out altogether; an email that is present but
// empty is still shown.
std::string actor_repr(const Actor& a) {
  if (!a.email) return fmt::format("Actor(name={})", korvane::quoted(a.name));
  return fmt::format("Actor(name={}, email={})", korvane::quoted(a.name), korvane::quoted(*a.email));
}
constexpr ClassEntry actor_entries[] = {
    field<Actor, actor_class, &Actor::name>("name", "The actor's name."),
    field<Actor, actor_class, &Actor::email>("email", "The actor's email address."),
};
const PyType_Slot actor_slots[] = {repr_slot<Actor, actor_class, actor_repr>()};
const ClassItems actor_items{actor_entries, actor_slots};

}  // namespace

// constinit demands initialisation at compile time, so other files can refer to the class without
// depending on the order of static initialisers. The items are passed by address and need static
// storage for that.
constinit ClassDef actor_class{class_spec<Instance<Actor>>("Actor", "korvane.schema", ClassSpec::Base::Object, nullptr,
                                                           "An actor (author or committer) in a commit.", false,
                                                           &actor_items)};
constinit ClassDef commit_class{class_spec<Instance<Commit>>(
    "Commit", "korvane.schema", ClassSpec::Base::Object, nullptr, "A commit in the catalog.", false, &commit_items)};

// Takes the record by value and moves it in: a caller that gives up its record pays no copy, while
// commit_author, which keeps its own, pays one.
PyResult<PyObj> create_object_of_actor(Actor record) {
  return create_object<Instance<Actor>>(actor_class, std::move(record));
}
PyResult<PyObj> create_object_of_commit(Commit record) {
  return create_object<Instance<Commit>>(commit_class, std::move(record));
}

PyResult<PyObj> new_list_of_actor(const std::vector<Actor>& records) {
  return new_list_of_records(actor_class, records);
}

// Consumes the page: the records are moved on, and create_object_of_commit is the maker for their
// Python objects.
PyResult<std::vector<PyObj>> map_page_to_objects(std::vector<Commit> records) {
  return objects_of(std::move(records), create_object_of_commit);
}

}  // namespace korvane::python
