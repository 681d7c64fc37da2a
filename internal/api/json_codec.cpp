#include "internal/api/json_codec.h"

#include <limits>

#include "internal/rt/rfc3339.h"

namespace brelmoth::api::json {
namespace {

using nlohmann::json;

// Reads the fields of one JSON object into a record, keeping the first problem in `err`.
class Reader {
 public:
  Reader(const json& node, std::string path, rt::Error& err)
      : node_(node), path_(std::move(path)), err_(err) {
    if (!node_.is_null() && !node_.is_object()) fail("", "an object");
  }

  void Text(const char* key, std::string& out) {
    if (const json* v = field(key)) {
      if (!v->is_string()) return fail(key, "a text");
      out = v->get<std::string>();
    }
  }
  void OptText(const char* key, std::optional<std::string>& out) {
    if (field(key) == nullptr) return;
    out.emplace();
    Text(key, *out);
  }
  void Int(const char* key, int64_t& out) {
    if (const json* v = field(key)) {
      if (v->is_number_unsigned() &&
          v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(key, "an integer of 64 bits");
      }
      if (!v->is_number_integer()) return fail(key, "an integer");
      out = v->get<int64_t>();
    }
  }
  void Int(const char* key, int& out) {
    int64_t wide = out;
    Int(key, wide);
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return fail(key, "an integer of 32 bits");
    }
    out = static_cast<int>(wide);
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = field(key)) {
      if (!v->is_boolean()) return fail(key, "a boolean");
      out = v->get<bool>();
    }
  }
  void TimeField(const char* key, Time& out) {
    if (const json* v = field(key)) {
      std::optional<Time> t = v->is_string() ? ParseTime(v->get<std::string>()) : std::nullopt;
      if (!t) return fail(key, "an RFC 3339 time");
      out = *t;
    }
  }
  void ZonedField(const char* key, ZonedTime& out) {
    if (const json* v = field(key)) {
      if (!v->is_string()) return fail(key, "an RFC 3339 time");
      auto t = rt::ParseRFC3339(v->get<std::string>());
      if (!t) return fail(key, "an RFC 3339 time");
      out = *t;
    }
  }
  void OptZoned(const char* key, std::optional<ZonedTime>& out) {
    if (field(key) == nullptr) return;
    out.emplace();
    ZonedField(key, *out);
  }
  void TextList(const char* key, std::vector<std::string>& out) {
    List(key, out, [](Reader& r, const json& item, std::string& text) {
      if (item.is_null()) return;
      if (!item.is_string()) return r.fail("", "a text");
      text = item.get<std::string>();
    });
  }
  template <typename T, typename Fn>
  void Object(const char* key, T& out, Fn decode) {
    const json* v = field(key);
    Reader inner(v != nullptr ? *v : kNull, join(key), err_);
    if (!err_) decode(inner, out);
  }
  template <typename T, typename Fn>
  void OptObject(const char* key, std::optional<T>& out, Fn decode) {
    if (field(key) == nullptr) return;
    out.emplace();
    Object(key, *out, decode);
  }
  // `decode(Reader&, const json& item, T&)` for each item; a Reader for the item's path.
  template <typename T, typename Fn>
  void List(const char* key, std::vector<T>& out, Fn decode) {
    const json* v = field(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "a list");
    out.clear();
    out.reserve(v->size());
    for (size_t i = 0; i < v->size() && !err_; ++i) {
      const json& item = (*v)[i];
      Reader inner(item.is_object() ? item : kNull, fmt::format("{}[{}]", join(key), i), err_);
      decode(inner, item, out.emplace_back());
    }
  }
  template <typename T, typename Fn>
  void ObjectList(const char* key, std::vector<T>& out, Fn decode) {
    List(key, out, [&](Reader& inner, const json& item, T& value) {
      if (!item.is_null() && !item.is_object()) return inner.fail("", "an object");
      decode(inner, value);
    });
  }

  void fail(const char* key, const char* want) {
    if (!err_) err_ = rt::Errorf("{}: expected {}", join(key), want);
  }

 private:
  static inline const json kNull = nullptr;

  std::string join(const char* key) const {
    if (*key == '\0') return path_.empty() ? "body" : path_;
    return path_.empty() ? key : path_ + "." + key;
  }
  const json* field(const char* key) {
    if (err_ || !node_.is_object()) return nullptr;
    auto it = node_.find(key);
    if (it == node_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const json& node_;
  std::string path_;
  rt::Error& err_;
};

// Finds where a document stops being valid JSON, without exceptions.
struct SyntaxProbe : nlohmann::json_sax<json> {
  size_t error_byte = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_byte = position;
    return false;
  }
};

rt::Error syntaxError(std::string_view text) {
  SyntaxProbe probe;
  json::sax_parse(text.begin(), text.end(), &probe, nlohmann::detail::input_format_t::json, true);
  if (probe.error_byte > text.size()) return rt::Error("unexpected end of JSON input");
  return rt::Errorf("invalid JSON at byte {}", probe.error_byte);
}

template <typename T, typename Fn>
rt::Error decodeText(std::string_view text, T& out, Fn decode) {
  if (rt::Error err = CheckDepth(text)) return err;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return syntaxError(text);
  rt::Error err;
  Reader reader(doc, "", err);
  if (!err) decode(reader, out);
  return err;
}

Ordered optionalText(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

void decodeRelease(Reader& r, Release& out) {
  r.Text("tag_name", out.TagName);
  r.OptText("name", out.Name);
  r.OptText("description", out.Description);
  r.OptText("ref", out.Ref);
  r.OptText("released_at", out.ReleasedAt);
  r.OptText("tag_message", out.TagMessage);
  r.TextList("milestones", out.Milestones);
  r.Object("assets", out.Assets, [](Reader& a, ReleaseAssets& assets) {
    a.ObjectList("links", assets.Links, [](Reader& l, ReleaseLink& link) {
      l.Text("name", link.Name);
      l.Text("url", link.URL);
      l.OptText("filepath", link.Filepath);
      l.Text("link_type", link.LinkType);
    });
  });
}

void decodeImage(Reader& r, Image& out) {
  r.Text("name", out.Name);
  r.OptText("alias", out.Alias);
  r.TextList("entrypoint", out.Entrypoint);
  r.TextList("command", out.Command);
  r.ObjectList("variables", out.Variables, [](Reader& v, KeyValue& kv) {
    v.Text("key", kv.Key);
    v.Text("value", kv.Value);
  });
  r.TextList("pull_policy", out.PullPolicy);
  r.OptObject("docker", out.Docker, [](Reader& d, DockerOptions& docker) {
    d.OptText("platform", docker.Platform);
    d.OptText("user", docker.User);
  });
}

void decodePayload(Reader& r, JobPayload& p) {
  r.Int("id", p.ID);
  r.Text("token", p.Token);
  r.Object("job_info", p.JobInfo, [](Reader& j, JobInfo& info) {
    j.Text("name", info.Name);
    j.Text("stage", info.Stage);
    j.Text("project_id", info.ProjectID);
    j.Text("project_path", info.ProjectPath);
    j.Int("pipeline_id", info.PipelineID);
    j.Int("pipeline_iid", info.PipelineIID);
    j.Bool("protected", info.Protected);
  });
  r.Object("git_info", p.GitInfo, [](Reader& g, GitInfo& git) {
    g.Text("repo_url", git.RepoURL);
    g.Text("ref", git.Ref);
    g.Text("ref_type", git.RefType);
    g.Text("sha", git.Sha);
    g.Text("before_sha", git.BeforeSha);
    g.TextList("refspecs", git.Refspecs);
    g.Int("depth", git.Depth);
    g.Text("strategy", git.Strategy);
    g.Text("submodule_strategy", git.SubmoduleStrategy);
    g.Text("clean_flags", git.CleanFlags);
    g.Bool("lfs", git.LFS);
  });
  r.Object("runner_info", p.RunnerInfo, [](Reader& i, RunnerInfo& info) {
    i.Int("timeout_seconds", info.TimeoutSeconds);
    i.Int("runner_id", info.RunnerID);
  });
  r.ObjectList("variables", p.Variables, [](Reader& v, Variable& var) {
    v.Text("key", var.Key);
    v.Text("value", var.Value);
    v.Bool("public", var.Public);
    v.Bool("masked", var.Masked);
    v.Bool("file", var.File);
    v.Bool("raw", var.Raw);
  });
  r.ObjectList("steps", p.Steps, [](Reader& s, Step& step) {
    s.Text("name", step.Name);
    s.TextList("script", step.Script);
    s.Int("timeout_seconds", step.TimeoutSeconds);
    s.Text("when", step.When);
    s.Bool("allow_failure", step.AllowFailure);
  });
  r.OptObject("image", p.Image, decodeImage);
  r.ObjectList("services", p.Services, decodeImage);
  r.ObjectList("artifacts", p.Artifacts, [](Reader& a, Artifact& art) {
    a.Text("name", art.Name);
    a.Bool("untracked", art.Untracked);
    a.TextList("paths", art.Paths);
    a.TextList("exclude", art.Exclude);
    a.Text("when", art.When);
    a.Text("artifact_type", art.ArtifactType);
    a.Text("artifact_format", art.ArtifactFormat);
    a.OptText("expire_in", art.ExpireIn);
    a.Text("access", art.Access);
  });
  r.ObjectList("cache", p.Cache, [](Reader& c, Cache& cache) {
    c.Text("key", cache.Key);
    c.ObjectList("downloads", cache.Downloads, [](Reader& d, CacheDownload& dl) {
      d.Text("key", dl.Key);
      d.Text("url", dl.URL);
    });
    c.OptText("upload_url", cache.UploadURL);
    c.Text("policy", cache.Policy);
    c.TextList("paths", cache.Paths);
    c.Bool("untracked", cache.Untracked);
    c.Text("when", cache.When);
    c.Int("max_size_bytes", cache.MaxSizeBytes);
  });
  r.ObjectList("dependencies", p.Dependencies, [](Reader& d, Dependency& dep) {
    d.Int("id", dep.ID);
    d.Text("name", dep.Name);
    d.Object("artifacts_file", dep.ArtifactsFile, [](Reader& f, ArtifactsFile& file) {
      f.Text("filename", file.Filename);
      f.Int("size", file.Size);
      f.Text("sha256", file.Sha256);
    });
    d.Text("download_url", dep.DownloadURL);
  });
  r.ObjectList("credentials", p.Credentials, [](Reader& c, Credential& cred) {
    c.Text("type", cred.Type);
    c.Text("url", cred.URL);
    c.Text("username", cred.Username);
    c.Text("password", cred.Password);
  });
  r.OptObject("release", p.Release, decodeRelease);
  r.Object("lease", p.Lease, [](Reader& l, Lease& lease) {
    l.TimeField("acknowledge_by", lease.AcknowledgeBy);
    l.Int("heartbeat_interval_seconds", lease.HeartbeatIntervalSeconds);
    l.Int("lease_timeout_seconds", lease.LeaseTimeoutSeconds);
  });
  r.Object("trace", p.Trace, [](Reader& t, TraceSettings& trace) {
    t.Int("max_bytes", trace.MaxBytes);
    t.Int("max_chunk_bytes", trace.MaxChunkBytes);
    t.Int("update_interval_seconds", trace.UpdateIntervalSeconds);
  });
  r.Object("features", p.Features, [](Reader& f, PayloadFeatures& features) {
    f.TextList("failure_reasons", features.FailureReasons);
  });
}

}  // namespace

rt::Error CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return rt::Errorf("JSON nested deeper than {} levels", kMaxDepth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

std::optional<Time> ParseTime(std::string_view text) {
  auto parsed = rt::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<Time::duration>(parsed->time);
}

Ordered Encode(const Info& info) {
  const Features& f = info.Features;
  Ordered features = Ordered::object();
  features["variables"] = f.Variables;
  features["image"] = f.Image;
  features["services"] = f.Services;
  features["artifacts"] = f.Artifacts;
  features["artifacts_exclude"] = f.ArtifactsExclude;
  features["cache"] = f.Cache;
  features["fallback_cache_keys"] = f.FallbackCacheKeys;
  features["multi_build_steps"] = f.MultiBuildSteps;
  features["return_exit_code"] = f.ReturnExitCode;
  features["trace_checksum"] = f.TraceChecksum;
  features["trace_size"] = f.TraceSize;
  features["cancelable"] = f.Cancelable;
  features["cancel_gracefully"] = f.CancelGracefully;
  features["service_variables"] = f.ServiceVariables;
  features["image_pull_policy"] = f.ImagePullPolicy;
  features["docker_platform"] = f.DockerPlatform;
  features["release_step"] = f.ReleaseStep;
  features["masking"] = f.Masking;
  Ordered out = Ordered::object();
  out["name"] = info.Name;
  out["version"] = info.Version;
  out["revision"] = info.Revision;
  out["platform"] = info.Platform;
  out["architecture"] = info.Architecture;
  out["executor"] = info.Executor;
  out["shell"] = info.Shell;
  out["features"] = std::move(features);
  return out;
}

Ordered Encode(const VerifyRequest& request) {
  Ordered out = Ordered::object();
  out["system_id"] = request.SystemID;
  out["info"] = Encode(request.Info);
  return out;
}

Ordered Encode(const UnregisterManagerRequest& request) {
  Ordered out = Ordered::object();
  out["system_id"] = request.SystemID;
  return out;
}

Ordered Encode(const JobRequest& request) {
  Ordered out = Ordered::object();
  out["system_id"] = request.SystemID;
  out["info"] = Encode(request.Info);
  if (!request.LastUpdate.empty()) out["last_update"] = request.LastUpdate;
  if (!request.RequestKey.empty()) out["request_key"] = request.RequestKey;
  return out;
}

Ordered Encode(const JobUpdateRequest& request) {
  Ordered out = Ordered::object();
  out["state"] = request.State;
  if (!request.FailureReason.empty()) out["failure_reason"] = request.FailureReason;
  if (request.ExitCode) out["exit_code"] = *request.ExitCode;
  if (request.Output) {
    Ordered output = Ordered::object();
    output["checksum"] = request.Output->Checksum;
    output["bytesize"] = request.Output->Bytesize;
    out["output"] = std::move(output);
  }
  return out;
}

Ordered Encode(const ArtifactsAuthorizeRequest& request) {
  Ordered out = Ordered::object();
  out["artifact_type"] = request.ArtifactType;
  out["artifact_format"] = request.ArtifactFormat;
  out["filesize"] = request.Filesize;
  return out;
}

// The release call always sends its lists: an empty one means "none", where null would leave
// the coordinator's defaults in place.
Ordered Encode(const Release& release) {
  Ordered links = Ordered::array();
  for (const ReleaseLink& link : release.Assets.Links) {
    Ordered l = Ordered::object();
    l["name"] = link.Name;
    l["url"] = link.URL;
    l["filepath"] = optionalText(link.Filepath);
    l["link_type"] = link.LinkType;
    links.push_back(std::move(l));
  }
  Ordered assets = Ordered::object();
  assets["links"] = std::move(links);
  Ordered out = Ordered::object();
  out["tag_name"] = release.TagName;
  out["name"] = optionalText(release.Name);
  out["description"] = optionalText(release.Description);
  out["ref"] = optionalText(release.Ref);
  out["released_at"] = optionalText(release.ReleasedAt);
  out["tag_message"] = optionalText(release.TagMessage);
  out["milestones"] = release.Milestones;
  out["assets"] = std::move(assets);
  return out;
}

rt::Error Decode(std::string_view text, VerifyResponse& out) {
  return decodeText(text, out, [](Reader& r, VerifyResponse& v) {
    r.Int("id", v.ID);
    r.Text("runner_type", v.RunnerType);
    r.OptZoned("token_expires_at", v.TokenExpiresAt);
    r.Bool("paused", v.Paused);
  });
}

rt::Error Decode(std::string_view text, ResetTokenResponse& out) {
  return decodeText(text, out, [](Reader& r, ResetTokenResponse& v) {
    r.Text("token", v.Token);
    r.OptZoned("token_expires_at", v.TokenExpiresAt);
    r.ZonedField("previous_token_expires_at", v.PreviousTokenExpiresAt);
  });
}

rt::Error Decode(std::string_view text, JobUpdateResponse& out) {
  return decodeText(text, out, [](Reader& r, JobUpdateResponse& v) {
    r.Int("id", v.ID);
    r.Text("status", v.Status);
  });
}

rt::Error Decode(std::string_view text, ArtifactsAuthorizeResponse& out) {
  return decodeText(text, out, [](Reader& r, ArtifactsAuthorizeResponse& v) {
    r.Int("max_size_bytes", v.MaxSizeBytes);
  });
}

rt::Error Decode(std::string_view text, ArtifactUploadResponse& out) {
  return decodeText(text, out, [](Reader& r, ArtifactUploadResponse& v) {
    r.Text("id", v.ID);
    r.Text("file_type", v.FileType);
    r.Int("size", v.Size);
    r.Text("sha256", v.Sha256);
    r.OptText("expire_at", v.ExpireAt);
  });
}

rt::Error Decode(std::string_view text, CacheUploadResponse& out) {
  return decodeText(text, out, [](Reader& r, CacheUploadResponse& v) {
    r.Text("key", v.Key);
    r.Int("size", v.Size);
    r.Text("sha256", v.Sha256);
  });
}

rt::Error Decode(std::string_view text, ReleaseResponse& out) {
  return decodeText(text, out, [](Reader& r, ReleaseResponse& v) {
    r.Text("tag_name", v.TagName);
    r.OptText("name", v.Name);
    r.Text("released_at", v.ReleasedAt);
    r.Bool("created", v.Created);
  });
}

rt::Error Decode(std::string_view text, JobPayload& out) {
  return decodeText(text, out, decodePayload);
}

}  // namespace brelmoth::api::json
