// orveld_probe: a small client of the daemon's RPC endpoint for the end-to-end
// tests. It lists and describes what the server offers through reflection,
// calls ProfileMgr methods, measures call latency under concurrent callers,
// and serves a bare ProfileMgr as the latency floor to compare with.
// reflect, describe and call are single-threaded; bench runs one thread per
// caller; floor-server runs the RPC framework's threads.
//
//   orveld_probe [--unix PATH | --tcp HOST:PORT] [--ca F [--cert F --key F]]
//                [--server-name NAME] [--timeout SECONDS] COMMAND
//   COMMAND: reflect | describe [FILE] | call METHOD [JSON-REQUEST]
//          | bench CALLERS CALLS METHOD [JSON-REQUEST]
//          | floor-server ITEMS
//          | analysis [--model NAME] [--characterization]
//          | collection [--interval N] [--duration N] [--workload W] [--output-path DIR]
//                       [--block DEV] [--network NIC] [--type CLASS]
//          | training [--data-path DIR] [--output-path PATH]
//          | tuning --benchmark COMMAND [--project NAME] [--iterations N] [--engine E]
//                   [--cycles N] [--filter-iters N] [--filter-engine E] [--random-starts N]
//                   [--split-count N] [--restart]
//          | restore PROJECT | send STATE [CONTENT] [--init PROJECT]
//   call, send and restore take any number of "--field N FILE" after the
//   command: the bytes of FILE go into the request as field number N, sent as
//   they are (after what the JSON sets, so they win), which lets a test send
//   a string field that holds invalid UTF-8 or more than an argument holds.
//
// analysis, collection and training print each streamed record on one line,
// its Status, a tab and its Name (line feeds, tabs and backslashes in either
// written as \n, \t and \\), then "status OK" or "status failed CODE MESSAGE".
// A flag left out sends the field's zero value.
// tuning drives a parameter search: JobInit (content = --iterations), then it
// answers JobCreate and each BenchMark by running COMMAND through the shell
// (its output is the detail, its last line the summed evaluation name=value),
// JobRestart with JobRestart (content = --iterations) and Threshold with the
// worst value seen so far. restore sends one Restore message, send one
// message of STATE (a name or a number); with --init it first sends a JobInit
// of PROJECT and waits for the JobCreate answer, so that the message reaches
// a conversation that has loaded a project. These print each message received
// as its state, a tab and its content (escaped as above), each message sent
// the same way after "> ", then "benchmarks N bench_ms X wait_ms Y" (wait:
// from each answer to the server's next request) and the status line.
// bench: CALLERS threads, each on its own connection, make CALLS calls in all
// (after one unmeasured call each) and print one line
// "callers N calls M p50_us X p99_us Y max_us Z ok A failed B".
// floor-server: listens on the --unix or --tcp address; InfoProfile fails at
// once as for an unknown name, ListWorkload sends ITEMS empty items.
//
// Exit status: 0 success, 1 usage or local error, 2 the RPC failed (the status
// code and message go to standard error as "rpc failed: CODE MESSAGE").

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "common/base/number.h"
#include "profile.grpc.pb.h"

namespace {

namespace refl = grpc::reflection::v1alpha;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

struct RawField {
  int number;
  std::string bytes;
};

struct Options {
  std::string target = "unix:/var/run/orveld/orveld.sock";
  std::string ca, cert, key, server_name;
  int timeout_s = 10;
  std::vector<RawField> raw;
};

int Usage() {
  std::cerr << "usage: orveld_probe [--unix PATH | --tcp HOST:PORT] [--ca F [--cert F --key F]]\n"
               "                    [--server-name NAME] [--timeout SECONDS]\n"
               "                    reflect | describe [FILE] | call METHOD [JSON]\n"
               "                    | bench CALLERS CALLS METHOD [JSON] | floor-server ITEMS\n"
               "                    | analysis [--model NAME] [--characterization]\n"
               "                    | collection [--interval N] [--duration N] [--workload W]\n"
               "                      [--output-path DIR] [--block DEV] [--network NIC] [--type CLASS]\n"
               "                    | training [--data-path DIR] [--output-path PATH]\n"
               "                    | tuning --benchmark COMMAND [--project NAME] [--iterations N] [--engine E]\n"
               "                      [--cycles N] [--filter-iters N] [--filter-engine E] [--random-starts N]\n"
               "                      [--split-count N] [--restart]\n"
               "                    | restore PROJECT | send STATE [CONTENT] [--init PROJECT]\n"
               "                    (call, send, restore: also [--field N FILE]...)\n";
  return 1;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

int RpcFailed(const grpc::Status& st) {
  std::cerr << "rpc failed: " << st.error_code() << " " << st.error_message() << "\n";
  return 2;
}

void SetDeadline(grpc::ClientContext& ctx, const Options& o) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(o.timeout_s));
}

std::shared_ptr<grpc::Channel> MakeChannel(const Options& o, bool* ok, bool own_connection = false) {
  *ok = true;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (o.ca.empty() && o.cert.empty() && o.key.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    if ((!o.ca.empty() && !ReadFile(o.ca, &ssl.pem_root_certs)) ||
        (!o.cert.empty() && !ReadFile(o.cert, &ssl.pem_cert_chain)) ||
        (!o.key.empty() && !ReadFile(o.key, &ssl.pem_private_key))) {
      std::cerr << "cannot read a TLS file\n";
      *ok = false;
      return nullptr;
    }
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  if (!o.server_name.empty()) args.SetSslTargetNameOverride(o.server_name);
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(o.target, creds, args);
}

std::string TypeName(const std::string& full) {
  return !full.empty() && full[0] == '.' ? full.substr(1) : full;
}

// One reflection conversation: each request gets exactly one response.
class Reflector {
 public:
  Reflector(const std::shared_ptr<grpc::Channel>& ch, const Options& o)
      : stub_(refl::ServerReflection::NewStub(ch)) {
    SetDeadline(ctx_, o);
    stream_ = stub_->ServerReflectionInfo(&ctx_);
  }

  bool Ask(const refl::ServerReflectionRequest& req, refl::ServerReflectionResponse* resp) {
    return stream_->Write(req) && stream_->Read(resp);
  }

  grpc::Status Finish() {
    stream_->WritesDone();
    refl::ServerReflectionResponse drain;
    while (stream_->Read(&drain)) {
    }
    return stream_->Finish();
  }

  // Fetches the file descriptors a response carries; false on a reflection error.
  static bool Files(const refl::ServerReflectionResponse& resp, std::vector<FileDescriptorProto>* out) {
    if (resp.has_error_response()) {
      std::cerr << "reflection error: " << resp.error_response().error_code() << " "
                << resp.error_response().error_message() << "\n";
      return false;
    }
    for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
      FileDescriptorProto fd;
      if (!fd.ParseFromString(bytes)) return false;
      out->push_back(std::move(fd));
    }
    return true;
  }

 private:
  std::unique_ptr<refl::ServerReflection::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>>
      stream_;
};

int Reflect(const std::shared_ptr<grpc::Channel>& ch, const Options& o) {
  Reflector r(ch, o);
  refl::ServerReflectionRequest req;
  refl::ServerReflectionResponse resp;
  req.set_list_services("");
  if (!r.Ask(req, &resp)) return RpcFailed(r.Finish());
  std::vector<std::string> services;
  for (const auto& s : resp.list_services_response().service()) services.push_back(s.name());
  for (const auto& s : services) std::cout << "service " << s << "\n";

  std::set<std::string> seen_files;
  bool ok = true;
  for (const auto& s : services) {
    req.set_file_containing_symbol(s);
    if (!r.Ask(req, &resp)) return RpcFailed(r.Finish());
    std::vector<FileDescriptorProto> files;
    if (!Reflector::Files(resp, &files)) {
      ok = false;
      continue;
    }
    for (const auto& fd : files) {
      if (!seen_files.insert(fd.name()).second) continue;
      for (const auto& svc : fd.service()) {
        std::string full = fd.package().empty() ? svc.name() : fd.package() + "." + svc.name();
        for (const auto& m : svc.method()) {
          std::cout << full << "/" << m.name() << " " << (m.client_streaming() ? "true" : "false") << " "
                    << (m.server_streaming() ? "true" : "false") << " " << TypeName(m.input_type()) << " "
                    << TypeName(m.output_type()) << "\n";
        }
      }
    }
  }
  grpc::Status st = r.Finish();
  if (!st.ok()) return RpcFailed(st);
  return ok ? 0 : 2;
}

// Options that hold something; an empty options message (as protoc writes for
// an empty "{}" body) counts as none.
template <class Proto>
std::string Opts(const Proto& p) {
  if (!p.has_options() || p.options().ByteSizeLong() == 0) return "";
  return " options{" + p.options().ShortDebugString() + "}";
}

const char* FieldType(FieldDescriptorProto::Type t) {
  switch (t) {
    case FieldDescriptorProto::TYPE_DOUBLE: return "double";
    case FieldDescriptorProto::TYPE_FLOAT: return "float";
    case FieldDescriptorProto::TYPE_INT64: return "int64";
    case FieldDescriptorProto::TYPE_UINT64: return "uint64";
    case FieldDescriptorProto::TYPE_INT32: return "int32";
    case FieldDescriptorProto::TYPE_FIXED64: return "fixed64";
    case FieldDescriptorProto::TYPE_FIXED32: return "fixed32";
    case FieldDescriptorProto::TYPE_BOOL: return "bool";
    case FieldDescriptorProto::TYPE_STRING: return "string";
    case FieldDescriptorProto::TYPE_GROUP: return "group";
    case FieldDescriptorProto::TYPE_MESSAGE: return "message";
    case FieldDescriptorProto::TYPE_BYTES: return "bytes";
    case FieldDescriptorProto::TYPE_UINT32: return "uint32";
    case FieldDescriptorProto::TYPE_ENUM: return "enum";
    case FieldDescriptorProto::TYPE_SFIXED32: return "sfixed32";
    case FieldDescriptorProto::TYPE_SFIXED64: return "sfixed64";
    case FieldDescriptorProto::TYPE_SINT32: return "sint32";
    case FieldDescriptorProto::TYPE_SINT64: return "sint64";
  }
  return "?";
}

void PrintEnum(const google::protobuf::EnumDescriptorProto& e, const std::string& indent) {
  std::cout << indent << "enum " << e.name() << Opts(e) << "\n";
  for (const auto& v : e.value()) std::cout << indent << "  value " << v.number() << " " << v.name() << "\n";
}

// Everything that could make a field other than a plain singular proto3 field
// is printed, so a comparison with the expected text catches it.
void PrintMessage(const google::protobuf::DescriptorProto& m, const std::string& indent) {
  std::cout << indent << "message " << m.name() << Opts(m) << "\n";
  for (const auto& f : m.field()) {
    std::cout << indent << "  field " << f.number() << " " << f.name() << " " << FieldType(f.type());
    if (f.has_type_name()) std::cout << " " << TypeName(f.type_name());
    if (f.label() != FieldDescriptorProto::LABEL_OPTIONAL) {
      std::cout << (f.label() == FieldDescriptorProto::LABEL_REPEATED ? " repeated" : " required");
    }
    if (f.has_oneof_index()) std::cout << " oneof=" << f.oneof_index();
    if (f.proto3_optional()) std::cout << " proto3_optional";
    if (f.has_default_value()) std::cout << " default=" << f.default_value();
    std::cout << Opts(f);
    std::cout << "\n";
  }
  for (const auto& n : m.nested_type()) PrintMessage(n, indent + "  ");
  for (const auto& e : m.enum_type()) PrintEnum(e, indent + "  ");
  for (const auto& o : m.oneof_decl()) std::cout << indent << "  oneof " << o.name() << "\n";
}

int Describe(const std::shared_ptr<grpc::Channel>& ch, const Options& o, const std::string& file) {
  Reflector r(ch, o);
  refl::ServerReflectionRequest req;
  refl::ServerReflectionResponse resp;
  req.set_file_by_filename(file);
  if (!r.Ask(req, &resp)) return RpcFailed(r.Finish());
  std::vector<FileDescriptorProto> files;
  bool ok = Reflector::Files(resp, &files);
  grpc::Status st = r.Finish();
  if (!st.ok()) return RpcFailed(st);
  if (!ok) return 2;
  for (const auto& fd : files) {
    if (fd.name() != file) continue;
    std::cout << "file " << fd.name() << "\n";
    std::cout << "package " << fd.package() << "\n";
    std::cout << "syntax " << fd.syntax() << "\n";
    for (const auto& d : fd.dependency()) std::cout << "import " << d << "\n";
    if (!Opts(fd).empty()) std::cout << Opts(fd).substr(1) << "\n";
    for (const auto& m : fd.message_type()) PrintMessage(m, "");
    for (const auto& e : fd.enum_type()) PrintEnum(e, "");
    for (const auto& s : fd.service()) {
      std::cout << "service " << s.name() << Opts(s) << "\n";
      for (const auto& m : s.method()) {
        std::cout << "  method " << m.name() << " " << TypeName(m.input_type()) << " "
                  << TypeName(m.output_type()) << " " << (m.client_streaming() ? "true" : "false") << " "
                  << (m.server_streaming() ? "true" : "false") << Opts(m) << "\n";
      }
    }
    return 0;
  }
  std::cerr << "file " << file << " not served\n";
  return 2;
}

// ---- ProfileMgr calls ---------------------------------------------------------

using Stub = profile::ProfileMgr::Stub;
using Call = std::function<int(Stub&, const Options&, const std::string& json)>;

// The raw fields go in as unknown length-delimited fields: serialised
// unchecked, and read by the server as the known fields of their numbers.
void AddRaw(const Options& o, google::protobuf::Message* m) {
  auto* unknown = m->GetReflection()->MutableUnknownFields(m);
  for (const RawField& f : o.raw) unknown->AddLengthDelimited(f.number, f.bytes);
}

bool ParseRequest(const std::string& json, google::protobuf::Message* req) {
  if (json.empty()) return true;
  auto st = google::protobuf::util::JsonStringToMessage(json, req);
  if (!st.ok()) std::cerr << "bad request: " << st.ToString() << "\n";
  return st.ok();
}

void PrintReply(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opt;
  opt.preserve_proto_field_names = true;
  opt.always_print_primitive_fields = true;
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opt);
  std::cout << out << std::endl;
}

template <class Req, class Resp>
Call ServerStreaming(std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*, const Req&)) {
  return [method](Stub& stub, const Options& o, const std::string& json) {
    Req req;
    if (!ParseRequest(json, &req)) return 1;
    AddRaw(o, &req);
    grpc::ClientContext ctx;
    SetDeadline(ctx, o);
    auto reader = (stub.*method)(&ctx, req);
    Resp resp;
    while (reader->Read(&resp)) PrintReply(resp);
    grpc::Status st = reader->Finish();
    return st.ok() ? 0 : RpcFailed(st);
  };
}

template <class Req, class Resp>
Call Unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return [method](Stub& stub, const Options& o, const std::string& json) {
    Req req;
    if (!ParseRequest(json, &req)) return 1;
    AddRaw(o, &req);
    grpc::ClientContext ctx;
    SetDeadline(ctx, o);
    Resp resp;
    grpc::Status st = (stub.*method)(&ctx, req, &resp);
    if (!st.ok()) return RpcFailed(st);
    PrintReply(resp);
    return 0;
  };
}

const std::map<std::string, Call>& Calls() {
  static const std::map<std::string, Call> calls = {
      {"Profile", ServerStreaming(&Stub::Profile)},
      {"CheckInitProfile", ServerStreaming(&Stub::CheckInitProfile)},
      {"Analysis", ServerStreaming(&Stub::Analysis)},
      {"ListWorkload", ServerStreaming(&Stub::ListWorkload)},
      {"UpgradeProfile", ServerStreaming(&Stub::UpgradeProfile)},
      {"InfoProfile", ServerStreaming(&Stub::InfoProfile)},
      {"CheckActiveProfile", ServerStreaming(&Stub::CheckActiveProfile)},
      {"ProfileRollback", ServerStreaming(&Stub::ProfileRollback)},
      {"Collection", ServerStreaming(&Stub::Collection)},
      {"Training", ServerStreaming(&Stub::Training)},
      {"Define", Unary(&Stub::Define)},
      {"Delete", Unary(&Stub::Delete)},
      {"Update", Unary(&Stub::Update)},
      {"Schedule", ServerStreaming(&Stub::Schedule)},
      {"Generate", ServerStreaming(&Stub::Generate)},
  };
  return calls;
}

// ---- workload recognition: analysis, collection, training ----------------------

// Parses "--name value" pairs and "--name" switches from args[from...]; false on
// a name outside both sets or a value missing.
bool ParseFlags(const std::vector<std::string>& args, size_t from, const std::set<std::string>& valued,
                const std::set<std::string>& switches, std::map<std::string, std::string>* out) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (switches.count(a)) {
      (*out)[a] = "";
    } else if (valued.count(a) && i + 1 < args.size()) {
      (*out)[a] = args[++i];
    } else {
      std::cerr << "unknown flag or missing value: " << a << "\n";
      return false;
    }
  }
  return true;
}

bool ToInt64(const std::string& text, int64_t* out) {
  if (orveld::ToNumber(text, *out)) return true;
  std::cerr << "not a 64-bit integer: " << text << "\n";
  return false;
}

std::string Escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

template <class Req>
int Records(std::unique_ptr<grpc::ClientReader<profile::AckCheck>> (Stub::*method)(grpc::ClientContext*, const Req&),
            Stub& stub, const Options& o, const Req& req) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, o);
  auto reader = (stub.*method)(&ctx, req);
  profile::AckCheck record;
  while (reader->Read(&record)) std::cout << Escaped(record.status()) << '\t' << Escaped(record.name()) << std::endl;
  grpc::Status st = reader->Finish();
  if (st.ok()) {
    std::cout << "status OK" << std::endl;
    return 0;
  }
  std::cout << "status failed " << st.error_code() << " " << Escaped(st.error_message()) << std::endl;
  return RpcFailed(st);
}

int Recognition(Stub& stub, const Options& o, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  std::map<std::string, std::string> f;
  auto text = [&f](const char* name) { return f.count(name) ? f[name] : std::string(); };
  if (cmd == "analysis") {
    if (!ParseFlags(args, 1, {"--model"}, {"--characterization"}, &f)) return Usage();
    profile::AnalysisMessage req;
    req.set_model(text("--model"));
    req.set_characterization(f.count("--characterization") > 0);
    return Records(&Stub::Analysis, stub, o, req);
  }
  if (cmd == "collection") {
    if (!ParseFlags(args, 1,
                    {"--interval", "--duration", "--workload", "--output-path", "--block", "--network", "--type"},
                    {}, &f)) {
      return Usage();
    }
    profile::CollectFlag req;
    int64_t interval = 0, duration = 0;
    if ((f.count("--interval") && !ToInt64(f["--interval"], &interval)) ||
        (f.count("--duration") && !ToInt64(f["--duration"], &duration))) {
      return Usage();
    }
    req.set_interval(interval);
    req.set_duration(duration);
    req.set_workload(text("--workload"));
    req.set_outputpath(text("--output-path"));
    req.set_block(text("--block"));
    req.set_network(text("--network"));
    req.set_type(text("--type"));
    return Records(&Stub::Collection, stub, o, req);
  }
  if (!ParseFlags(args, 1, {"--data-path", "--output-path"}, {}, &f)) return Usage();
  profile::TrainMessage req;
  req.set_datapath(text("--data-path"));
  req.set_outputpath(text("--output-path"));
  return Records(&Stub::Training, stub, o, req);
}

// ---- parameter search: tuning, restore, send -------------------------------------

using profile::TuningMessage;
using TuningStream = grpc::ClientReaderWriter<TuningMessage, TuningMessage>;
using Clock = std::chrono::steady_clock;

int Finished(const grpc::Status& st) {
  if (st.ok()) {
    std::cout << "status OK" << std::endl;
    return 0;
  }
  std::cout << "status failed " << st.error_code() << " " << Escaped(st.error_message()) << std::endl;
  return RpcFailed(st);
}

void Print(const char* prefix, const TuningMessage& m) {
  const int state = m.state();
  std::cout << prefix << (TuningMessage::status_IsValid(state) ? TuningMessage::status_Name(m.state())
                                                                : std::to_string(state))
            << '\t' << Escaped(m.content()) << std::endl;
}

// Runs COMMAND through the shell; its output without the trailing blanks.
bool RunShell(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return false;
  out->clear();
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int rc = ::pclose(p);
  while (!out->empty() && std::isspace(static_cast<unsigned char>(out->back()))) out->pop_back();
  if (rc != 0) std::cerr << "benchmark exited with status " << rc << ": " << command << "\n";
  return rc == 0;
}

// The search conversation of the tuning command.
class Search {
 public:
  Search(TuningStream& stream, std::string benchmark, std::string iterations)
      : stream_(stream), benchmark_(std::move(benchmark)), iterations_(std::move(iterations)) {}

  // Answers the server's requests until it ends the call; false when a
  // benchmark failed or its output holds no name=value line.
  bool Run(const TuningMessage& init) {
    Send(init);
    TuningMessage m;
    while (stream_.Read(&m)) {
      Print("", m);
      switch (m.state()) {
        case TuningMessage::JobCreate:
        case TuningMessage::BenchMark: {
          Waited();
          std::string detail, sum;
          if (!Measure(&detail, &sum)) return false;
          TuningMessage answer;
          answer.set_state(m.state());
          if (m.state() == TuningMessage::BenchMark) {
            answer.set_content(detail);
          } else {
            answer.mutable_tuninglog()->set_baseeval(detail);
          }
          answer.mutable_tuninglog()->set_sumeval(sum);
          Send(answer);
          break;
        }
        case TuningMessage::Threshold: {
          // Nothing was applied: the refused set gets the worst value seen.
          Waited();
          const std::string sum = worst_name_ + "=" + worst_text_;
          TuningMessage answer;
          answer.set_state(TuningMessage::BenchMark);
          answer.set_content(sum);
          answer.mutable_tuninglog()->set_sumeval(sum);
          Send(answer);
          break;
        }
        case TuningMessage::JobRestart: {
          Waited();
          TuningMessage answer;
          answer.set_state(TuningMessage::JobRestart);
          answer.set_content(iterations_);
          Send(answer);
          break;
        }
        case TuningMessage::Ending:
          Waited();
          break;
        default:
          break;
      }
    }
    std::cout << "benchmarks " << benchmarks_ << " bench_ms " << Ms(bench_) << " wait_ms " << Ms(wait_)
              << std::endl;
    return true;
  }

 private:
  static long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  void Send(const TuningMessage& m) {
    Print("> ", m);
    stream_.Write(m);
    sent_ = Clock::now();
  }

  void Waited() { wait_ += Clock::now() - sent_; }

  bool Measure(std::string* detail, std::string* sum) {
    const auto start = Clock::now();
    const bool ran = RunShell(benchmark_, detail);
    bench_ += Clock::now() - start;
    ++benchmarks_;
    if (!ran) return false;
    const size_t line = detail->rfind('\n');
    *sum = line == std::string::npos ? *detail : detail->substr(line + 1);
    const size_t eq = sum->find('=');
    double value = 0;
    if (eq == std::string::npos || !ToDouble(sum->substr(eq + 1), &value)) {
      std::cerr << "benchmark output ends without name=value: " << *detail << "\n";
      return false;
    }
    if (worst_text_.empty() || value > worst_) {
      worst_ = value;
      worst_name_ = sum->substr(0, eq);
      worst_text_ = sum->substr(eq + 1);
    }
    return true;
  }

  static bool ToDouble(const std::string& text, double* out) { return orveld::ToNumber(text, *out); }

  TuningStream& stream_;
  const std::string benchmark_;
  const std::string iterations_;
  Clock::time_point sent_ = Clock::now();
  Clock::duration bench_{}, wait_{};
  int benchmarks_ = 0;
  double worst_ = 0;
  std::string worst_name_, worst_text_;
};

int Tuning(Stub& stub, const Options& o, const std::vector<std::string>& args) {
  std::map<std::string, std::string> f;
  if (!ParseFlags(args, 1,
                  {"--benchmark", "--project", "--iterations", "--engine", "--cycles", "--filter-iters",
                   "--filter-engine", "--random-starts", "--split-count"},
                  {"--restart"}, &f) ||
      !f.count("--benchmark")) {
    return Usage();
  }
  int64_t cycles = 0, filter_iters = 0, starts = 0, split = 0;
  for (auto [flag, out] : {std::pair{"--cycles", &cycles}, std::pair{"--filter-iters", &filter_iters},
                           std::pair{"--random-starts", &starts}, std::pair{"--split-count", &split}}) {
    if (f.count(flag) && !ToInt64(f[flag], out)) return Usage();
  }
  TuningMessage init;
  init.set_state(TuningMessage::JobInit);
  init.set_name(f["--project"]);
  init.set_engine(f["--engine"]);
  init.set_content(f["--iterations"]);
  init.set_featurefiltercycle(static_cast<int32_t>(cycles));
  init.set_featurefilteriters(static_cast<int32_t>(filter_iters));
  init.set_featurefilterengine(f["--filter-engine"]);
  init.set_randomstarts(static_cast<int32_t>(starts));
  init.set_splitcount(static_cast<int32_t>(split));
  init.set_restart(f.count("--restart") > 0);

  grpc::ClientContext ctx;
  SetDeadline(ctx, o);
  auto stream = stub.Tuning(&ctx);
  Search search(*stream, f["--benchmark"], f["--iterations"]);
  if (!search.Run(init)) {
    ctx.TryCancel();
    stream->Finish();
    return 1;
  }
  return Finished(stream->Finish());
}

// One message (after a JobInit of `init_project` when not empty), then every
// reply until the server ends the call.
int OneMessage(Stub& stub, const Options& o, const TuningMessage& m, const std::string& init_project = {}) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, o);
  auto stream = stub.Tuning(&ctx);
  TuningMessage reply;
  if (!init_project.empty()) {
    TuningMessage init;
    init.set_state(TuningMessage::JobInit);
    init.set_name(init_project);
    init.set_content("2");
    Print("> ", init);
    stream->Write(init);
    while (stream->Read(&reply)) {
      Print("", reply);
      if (reply.state() == TuningMessage::JobCreate) break;
    }
  }
  Print("> ", m);
  TuningMessage sent = m;
  AddRaw(o, &sent);
  stream->Write(sent);
  stream->WritesDone();
  while (stream->Read(&reply)) Print("", reply);
  return Finished(stream->Finish());
}

int TuningOneShot(Stub& stub, const Options& o, const std::vector<std::string>& args) {
  TuningMessage m;
  if (args[0] == "restore" && args.size() == 2) {
    m.set_state(TuningMessage::Restore);
    m.set_name(args[1]);
    return OneMessage(stub, o, m);
  }
  std::vector<std::string> rest = args;
  std::string init_project;
  if (rest.size() >= 4 && rest[rest.size() - 2] == "--init") {
    init_project = rest.back();
    rest.resize(rest.size() - 2);
    if (init_project.empty()) return Usage();
  }
  if (rest[0] != "send" || rest.size() < 2 || rest.size() > 3) return Usage();
  TuningMessage::status state;
  int64_t number = 0;
  if (TuningMessage::status_Parse(rest[1], &state)) {
    m.set_state(state);
  } else if (ToInt64(rest[1], &number)) {
    m.set_state(static_cast<TuningMessage::status>(number));
  } else {
    return Usage();
  }
  if (rest.size() == 3) m.set_content(rest[2]);
  return OneMessage(stub, o, m, init_project);
}

// ---- latency under load and the floor -------------------------------------------

// One call of a method whose request is a ProfileInfo, reading every reply.
using BenchCall = std::function<grpc::Status(Stub&, grpc::ClientContext&, const profile::ProfileInfo&)>;

template <class Resp>
BenchCall Drained(std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*,
                                                                           const profile::ProfileInfo&)) {
  return [method](Stub& stub, grpc::ClientContext& ctx, const profile::ProfileInfo& req) {
    auto reader = (stub.*method)(&ctx, req);
    Resp resp;
    while (reader->Read(&resp)) {
    }
    return reader->Finish();
  };
}

int Bench(const Options& o, int callers, int calls, const std::string& method, const std::string& json) {
  static const std::map<std::string, BenchCall> methods = {
      {"InfoProfile", Drained(&Stub::InfoProfile)},
      {"ListWorkload", Drained(&Stub::ListWorkload)},
  };
  auto it = methods.find(method);
  profile::ProfileInfo req;
  if (it == methods.end() || callers <= 0 || calls < callers || !ParseRequest(json, &req)) return Usage();
  std::vector<std::vector<int64_t>> took(callers);
  std::atomic<int> ok{0}, failed{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      bool made = false;
      auto stub = profile::ProfileMgr::NewStub(MakeChannel(o, &made, true));
      auto one = [&]() {
        grpc::ClientContext ctx;
        SetDeadline(ctx, o);
        return it->second(*stub, ctx, req);
      };
      (void)one();  // connects
      ready++;
      while (!go.load()) std::this_thread::yield();
      int mine = calls / callers + (c < calls % callers ? 1 : 0);
      took[c].reserve(mine);
      for (int i = 0; i < mine; ++i) {
        auto start = std::chrono::steady_clock::now();
        grpc::Status st = one();
        took[c].push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start).count());
        // An error status is a served call too (InfoProfile of an unknown name).
        (st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED
             ? failed : ok)++;
      }
    });
  }
  while (ready.load() < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  go = true;
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  std::cout << "callers " << callers << " calls " << all.size() << " p50_us " << at(0.50) << " p99_us " << at(0.99)
            << " max_us " << all.back() << " ok " << ok << " failed " << failed << std::endl;
  return failed == 0 ? 0 : 2;
}

class FloorService final : public profile::ProfileMgr::Service {
 public:
  explicit FloorService(int items) : items_(items) {}
  grpc::Status InfoProfile(grpc::ServerContext*, const profile::ProfileInfo* req,
                           grpc::ServerWriter<profile::ProfileInfo>*) override {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "profile " + req->name() + " is not exist");
  }
  grpc::Status ListWorkload(grpc::ServerContext*, const profile::ProfileInfo*,
                            grpc::ServerWriter<profile::ListMessage>* w) override {
    profile::ListMessage item;
    for (int i = 0; i < items_; ++i) w->Write(item);
    return grpc::Status::OK;
  }

 private:
  int items_;
};

int FloorServer(const Options& o, int items) {
  FloorService service(items);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(o.target, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot listen on " << o.target << "\n";
    return 1;
  }
  std::cout << "serving" << std::endl;
  server->Wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--unix") {
      if (!value(&v)) return Usage();
      o.target = "unix:" + v;
    } else if (a == "--tcp") {
      if (!value(&v)) return Usage();
      o.target = v;
    } else if (a == "--ca") {
      if (!value(&o.ca)) return Usage();
    } else if (a == "--cert") {
      if (!value(&o.cert)) return Usage();
    } else if (a == "--key") {
      if (!value(&o.key)) return Usage();
    } else if (a == "--server-name") {
      if (!value(&o.server_name)) return Usage();
    } else if (a == "--timeout") {
      if (!value(&v)) return Usage();
      if (!orveld::ToNumber(v, o.timeout_s) || o.timeout_s <= 0) return Usage();
    } else {
      rest.assign(argv + i, argv + argc);
      break;
    }
  }
  if (rest.empty()) return Usage();
  for (size_t i = 1; i < rest.size();) {
    if (rest[i] != "--field") {
      ++i;
      continue;
    }
    int64_t number = 0;
    RawField f;
    if (i + 2 >= rest.size() || !ToInt64(rest[i + 1], &number) || number <= 0 || number >= (1 << 29) ||
        !ReadFile(rest[i + 2], &f.bytes)) {
      return Usage();
    }
    f.number = static_cast<int>(number);
    o.raw.push_back(std::move(f));
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.begin() + static_cast<std::ptrdiff_t>(i) + 3);
  }

  const std::string& cmd = rest[0];
  if (cmd == "bench" && (rest.size() == 4 || rest.size() == 5)) {
    int callers = 0, calls = 0;
    if (!orveld::ToNumber(rest[1], callers) || !orveld::ToNumber(rest[2], calls)) return Usage();
    return Bench(o, callers, calls, rest[3], rest.size() == 5 ? rest[4] : "");
  }
  if (cmd == "floor-server" && rest.size() == 2) {
    int items = 0;
    if (!orveld::ToNumber(rest[1], items)) return Usage();
    return FloorServer(o, items);
  }
  bool ok = false;
  auto ch = MakeChannel(o, &ok);
  if (!ok) return 1;
  if (cmd == "reflect" && rest.size() == 1) return Reflect(ch, o);
  if (cmd == "describe" && rest.size() <= 2) return Describe(ch, o, rest.size() == 2 ? rest[1] : "profile.proto");
  if (cmd == "analysis" || cmd == "collection" || cmd == "training") {
    auto stub = profile::ProfileMgr::NewStub(ch);
    return Recognition(*stub, o, rest);
  }
  if (cmd == "tuning") {
    auto stub = profile::ProfileMgr::NewStub(ch);
    return Tuning(*stub, o, rest);
  }
  if (cmd == "restore" || cmd == "send") {
    auto stub = profile::ProfileMgr::NewStub(ch);
    return TuningOneShot(*stub, o, rest);
  }
  if (cmd == "call" && (rest.size() == 2 || rest.size() == 3)) {
    auto it = Calls().find(rest[1]);
    if (it == Calls().end()) {
      std::cerr << "no call " << rest[1] << "\n";
      return 1;
    }
    auto stub = profile::ProfileMgr::NewStub(ch);
    return it->second(*stub, o, rest.size() == 3 ? rest[2] : "");
  }
  return Usage();
}
