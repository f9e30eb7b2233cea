/*
 * Writes the knob, search request and evaluation report as JSON objects in the member order set
 * below, decodes the two reply kinds with DecodeObject, and performs the POST and PUT. Post and
 * Put judge the status differently. Post checks it before decoding. Put decodes first, so the
 * message of a failing reply can become the error.
 */
#include "common/models/optimizer.h"

#include "common/http/http.h"

namespace orveld::models {

void to_json(Json& j, const Knob& k) {
  j = Json::object();
  j["dtype"] = k.Dtype;
  j["name"] = k.Name;
  // Options, Range and Items go through ListJson, so an empty vector is written as null. The float
  // lists take the Float32Json overload, which writes 0.1f as 0.1.
  j["options"] = ListJson(k.Options);
  j["type"] = k.Type;
  j["range"] = ListJson(k.Range);
  j["items"] = ListJson(k.Items);
  // A Step of 1.0f is integral and is written as 1.
  j["step"] = Float32Json(k.Step);
  j["ref"] = k.Ref;
}

void to_json(Json& j, const OptimizerPostBody& b) {
  j = Json::object();
  j["max_eval"] = b.MaxEval;
  // The engine reads the knobs as a list, also when every object is skipped.
  j["knobs"] = Json::array();
  for (const Knob& k : b.Knobs) j["knobs"].push_back(ToJson(k));
  j["engine"] = b.Engine;
  j["random_starts"] = b.RandomStarts;
  // ToJson is applied to the whole nested vector, so an inner empty list is written as [] and not
  // as null.
  if (!b.Xref.empty()) j["x_ref"] = ToJson(b.Xref);
  if (!b.Yref.empty()) j["y_ref"] = ToJson(b.Yref);
  j["feature_filter"] = b.FeatureFilter;
  j["split_count"] = b.SplitCount;
  // A NaN or infinite noise throws std::domain_error here, so Post fails before any request is
  // sent.
  j["noise"] = Float64Json(b.Noise);
  j["sel_feature"] = b.SelFeature;
  j["prj_name"] = b.PrjName;
}

void to_json(Json& j, const OptimizerPutBody& b) {
  j = Json::object();
  j["iterations"] = b.Iterations;
  j["value"] = b.Value;
}

Result<RespPostBody> RespPostBody::FromJson(std::string_view text) {
  RespPostBody r;
  auto ok = DecodeObject(text, "RespPostBody",
                         {{"task_id", &r.TaskID},
                          {"status", &r.Status},
                          {"message", &r.Message},
                          {"iters", &r.Iters}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

Result<RespPutBody> RespPutBody::FromJson(std::string_view text) {
  RespPutBody r;
  auto ok = DecodeObject(text, "RespPutBody",
                         {{"param", &r.Param},
                          {"message", &r.Message},
                          {"rank", &r.Rank},
                          {"finished", &r.Finished}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

Result<RespPostBody> OptimizerPostBody::Post(const http::Services& services) const {
  auto reply = http::Post(services, services.GetURL("optimizer"), *this);
  if (!reply) return Err(std::move(reply.error()));
  // The whole body, for example "knob range is empty: 50%\n", becomes the error text unchanged.
  if (reply->status != 200) return Err(std::move(reply->body));
  return RespPostBody::FromJson(reply->body);
}

Result<RespPutBody> OptimizerPutBody::Put(const http::Services& services,
                                          std::string_view task_url) const {
  auto reply = http::Put(services, task_url, *this);
  if (!reply) return Err(std::move(reply.error()));
  auto decoded = RespPutBody::FromJson(reply->body);
  // A body that is not JSON fails here even on a 500, so the caller sees the parse error and not a
  // message.
  if (!decoded) return decoded;
  // Only a decoded non-200 reply reaches this line, and its "message" member becomes the error.
  if (reply->status != 200) return Err(std::move(decoded->Message));
  return decoded;
}

}  // namespace orveld::models
