/*
 * Decodes a YAML node tree into a YamlPrjSvr, encodes one back to YAML text, and loads every
 * project file below a directory. Decoding goes from DecodeYaml through DecodeList of objects to
 * DecodeObject, then DecodeInfo and DecodeList of relations to DecodeRelation. Each record passes
 * through DecodeRecord, so a missing or null node leaves the zero record and a node of another
 * kind becomes a Mismatch error with its line. Scalar fields go through utils::YamlField, and the
 * first failure returns at once. Encoding writes the decoder's keys with one YAML::Emitter, and
 * LoadProjects decodes each walked file with ParseFile, stopping at the first failure.
 */
#include "common/project/project.h"

#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/profile/profile.h"
#include "common/utils/parse.h"

namespace orveld::project {
namespace {

// Names the node's kind for error text; an undefined or null node falls to the default "nothing".
std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
    default:
      return "nothing";
  }
}

Error Mismatch(const YAML::Node& node, std::string_view what) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return Error(fmt::format("yaml: cannot decode {} into {}", KindName(node), what));
  return Error(fmt::format("yaml: line {}: cannot decode {} into {}", mark.line + 1, KindName(node), what));
}

// A record node is a map, whose fields `decode` reads, or null for a record
// of zero values.
template <class Decode>
Result<> DecodeRecord(const YAML::Node& node, std::string_view what, Decode decode) {
  // An absent key (undefined) and a null value (~ or nothing after the colon) both leave the
  // record's fields at their zero values; this is how an empty document decodes as an empty
  // project.
  if (!node.IsDefined() || node.IsNull()) return {};
  // A scalar or a list here becomes an error naming its kind and `what`, e.g. "cannot decode a
  // scalar into an object".
  if (!node.IsMap()) return Err(Mismatch(node, what));
  return decode();
}

// A list whose elements are records; a null element is a zero record, so no
// element is ever missing.
template <class T, class Decode>
Result<> DecodeList(const YAML::Node& map, const char* key, std::string_view what,
                    std::vector<std::shared_ptr<T>>& out, Decode decode) {
  // Indexing a const node does not insert the key; an absent key gives an undefined node, which
  // counts as no list.
  const YAML::Node list = map[key];
  if (!list.IsDefined() || list.IsNull()) return {};
  if (!list.IsSequence()) return Err(Mismatch(list, fmt::format("a list of {}", what)));
  for (const YAML::Node& element : list) {
    // Each element gets a fresh record before decoding, so a null element still yields a non-null
    // zero record, keeping the rule that no record pointer is null.
    auto record = std::make_shared<T>();
    // On failure the record being filled is dropped, while records of earlier elements stay in
    // `out`.
    if (auto r = decode(element, *record); !r) return r;
    out.push_back(std::move(record));
  }
  return {};
}

Result<> DecodeRelation(const YAML::Node& node, RelationShip& rel) {
  return DecodeRecord(node, "a relation", [&]() -> Result<> {
    // The string fields are read in this order; the first failing conversion is returned and the
    // fields after it stay unread.
    for (auto [key, field] : {std::pair{"type", &rel.Type},
                              {"target", &rel.Target},
                              {"value", &rel.Value},
                              {"src_name", &rel.SrcName}}) {
      if (auto r = utils::YamlField(node, key, *field); !r) return r;
    }
    return {};
  });
}

Result<> DecodeInfo(const YAML::Node& node, YamlObj& info) {
  return DecodeRecord(node, "parameter details", [&]() -> Result<> {
    // The string fields share one pointer list; the first failing conversion returns.
    for (auto [key, field] : {std::pair{"name", &info.Name},
                              {"desc", &info.Desc},
                              {"get", &info.GetScript},
                              {"set", &info.SetScript},
                              {"needrestart", &info.Needrestart},
                              {"type", &info.Type},
                              {"dtype", &info.Dtype},
                              {"ref", &info.Ref}}) {
      if (auto r = utils::YamlField(node, key, *field); !r) return r;
    }
    // Fields of other types cannot join the string-pointer list, so each is read only while the
    // previous one succeeded, and r carries the first error.
    Result<> r = utils::YamlField(node, "skip", info.Skip);
    if (r) r = utils::YamlField(node, "step", info.Step);
    if (r) r = utils::YamlField(node, "items", info.Items);
    if (r) r = utils::YamlField(node, "options", info.Options);
    if (r) r = utils::YamlField(node, "scope", info.Scope);
    return r;
  });
}

Result<> DecodeObject(const YAML::Node& node, YamlPrjObj& obj) {
  return DecodeRecord(node, "an object", [&]() -> Result<> {
    if (auto r = utils::YamlField(node, "name", obj.Name); !r) return r;
    // node["info"] may be absent or null, which leaves Info as zero values.
    if (auto r = DecodeInfo(node["info"], obj.Info); !r) return r;
    // The YAML key is "relationships", while error text calls the elements "relations".
    return DecodeList(node, "relationships", "relations", obj.Relations, DecodeRelation);
  });
}

// Floats as their shortest round-trip text, so 0.1 is written as 0.1.
std::string FloatText(float v) {
  // NaN and infinities get YAML's spellings .nan, .inf and -.inf instead of fmt's text.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  // fmt's default float format is the shortest text that reads back as the same float, so 0.1f
  // gives "0.1".
  return fmt::format("{}", v);
}

// Starts a list; an empty one is written as [].
void BeginList(YAML::Emitter& out, bool empty, bool flow = false) {
  // Flow style makes an empty list print as [] instead of an empty block; `flow` forces it for
  // non-empty lists too.
  if (flow || empty) out << YAML::Flow;
  out << YAML::BeginSeq;
}

void EmitFloats(YAML::Emitter& out, const std::vector<float>& values, bool flow) {
  BeginList(out, values.empty(), flow);
  // Each value is emitted as FloatText's string, so the shortest round-trip form is written.
  for (float v : values) out << FloatText(v);
  out << YAML::EndSeq;
}

// Writes one object with the keys DecodeObject and DecodeInfo read. The decoder looks keys up by
// name, so the emitted order does not matter for reading back.
void EmitObject(YAML::Emitter& out, const YamlPrjObj& obj) {
  const YamlObj& info = obj.Info;
  out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << obj.Name;
  out << YAML::Key << "info" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << info.Name;
  out << YAML::Key << "desc" << YAML::Value << info.Desc;
  out << YAML::Key << "get" << YAML::Value << info.GetScript;
  out << YAML::Key << "set" << YAML::Value << info.SetScript;
  out << YAML::Key << "needrestart" << YAML::Value << info.Needrestart;
  out << YAML::Key << "skip" << YAML::Value << info.Skip;
  out << YAML::Key << "type" << YAML::Value << info.Type;
  // Step 0 is left out; an absent step decodes back to the default 0, so the round trip still
  // matches.
  if (info.Step != 0) out << YAML::Key << "step" << YAML::Value << FloatText(info.Step);
  out << YAML::Key << "items" << YAML::Value;
  EmitFloats(out, info.Items, false);
  out << YAML::Key << "options" << YAML::Value;
  BeginList(out, info.Options.empty());
  for (const auto& o : info.Options) out << o;
  out << YAML::EndSeq;
  out << YAML::Key << "scope" << YAML::Value;
  // Scope is always in flow style, e.g. "scope: [1024, 65535]".
  EmitFloats(out, info.Scope, true);
  out << YAML::Key << "dtype" << YAML::Value << info.Dtype;
  out << YAML::Key << "ref" << YAML::Value << info.Ref;
  out << YAML::EndMap;
  out << YAML::Key << "relationships" << YAML::Value;
  BeginList(out, obj.Relations.empty());
  for (const auto& rel : obj.Relations) {
    // Dereferenced without a check; every relation pointer is expected to be non-null.
    const RelationShip& r = *rel;
    out << YAML::BeginMap << YAML::Key << "type" << YAML::Value << r.Type;
    out << YAML::Key << "target" << YAML::Value << r.Target;
    out << YAML::Key << "value" << YAML::Value << r.Value;
    out << YAML::Key << "src_name" << YAML::Value << r.SrcName << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
}

}  // namespace

// The whole document is one record: a missing, null or empty document returns success without
// touching `project`, and a scalar or list document is an error.
Result<> DecodeYaml(const YAML::Node& doc, YamlPrjSvr& project) {
  return DecodeRecord(doc, "a project", [&]() -> Result<> {
    for (auto [key, field] : {std::pair{"project", &project.Project},
                              {"startworkload", &project.Startworkload},
                              {"stopworkload", &project.Stopworkload}}) {
      if (auto r = utils::YamlField(doc, key, *field); !r) return r;
    }
    // Maxiterations is 32-bit, so a value such as 3000000000 fails its conversion.
    if (auto r = utils::YamlField(doc, "maxiterations", project.Maxiterations); !r) return r;
    // The YAML key is the singular "object", while error text says "a list of objects".
    return DecodeList(doc, "object", "objects", project.Object, DecodeObject);
  });
}

// Builds the text in one emitter. Errors the emitter records (seen through good()) and exceptions
// thrown while emitting both become Err. A newline is appended to the finished text.
Result<std::string> EncodeYaml(const YamlPrjSvr& project) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "project" << YAML::Value << project.Project;
    out << YAML::Key << "object" << YAML::Value;
    BeginList(out, project.Object.empty());
    for (const auto& obj : project.Object) EmitObject(out, *obj);
    out << YAML::EndSeq;
    out << YAML::Key << "maxiterations" << YAML::Value << project.Maxiterations;
    out << YAML::Key << "startworkload" << YAML::Value << project.Startworkload;
    out << YAML::Key << "stopworkload" << YAML::Value << project.Stopworkload;
    out << YAML::EndMap;
    if (!out.good()) return Err(out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

void YamlPrjSvr::MergeProject(const YamlPrjSvr& other) {
  // Copies the other project's shared pointers, so a change to one of these records through either
  // project shows in both.
  Object.insert(Object.end(), other.Object.begin(), other.Object.end());
}

// Collects projects in walk order. entry_error holds a decode failure, so it is returned with this
// entry's own text rather than as an error of the root.
Result<std::vector<YamlPrjSvr>> LoadProjects(Loader loader, const std::string& root) {
  // The two loaders' texts differ only in the spelling of "failed", as Loader documents.
  auto failure = [loader](std::string_view path, const Error& err) {
    return loader == Loader::kSearch ? Error(fmt::format("load {} failed, err: {}", path, err))
                                     : Error(fmt::format("load {} faild, err: {}", path, err));
  };
  std::vector<YamlPrjSvr> projects;
  std::optional<Error> entry_error;
  Result<> walked =
      profile::WalkProfileFiles(root, [&](const std::string& path, const std::string&) -> Result<> {
        YamlPrjSvr project;
        if (auto r = utils::ParseFile(path, "yaml", project); !r) {
          // The callback's error also ends the walk and comes back in `walked`; keeping it here
          // lets the check after the walk return it unchanged, naming this entry's path.
          entry_error = failure(path, r.error());
          return Err(*entry_error);
        }
        log::Infof("project:{} load {} success", project.Project, path);
        projects.push_back(std::move(project));
        return {};
      });
  if (entry_error) return Err(*entry_error);
  // A walk error with no entry error comes from the walker itself, such as a missing root, and is
  // reported against root.
  if (!walked) return Err(failure(root, walked.error()));
  return projects;
}

}  // namespace orveld::project
