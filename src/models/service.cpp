#include "models/service.hpp"

#include "clierrors/clierrors.hpp"
#include "models/aliases.hpp"
#include "models/client.hpp"

namespace lumora::models {

Result<ModelsListResponse> List(const Client& client, std::int64_t page, std::int64_t page_size,
                                const std::string& type, const std::string& keywords) {
  auto list = client.List(page, page_size, type, keywords);
  if (!list) return Fail(clierrors::ErrFetchModels(list.error()));
  if (list->models) {
    for (auto& model : *list->models) model.id = DisplayModelID(model.id);
  }
  return list;
}

Result<ModelSpec> GetSpec(const Client& client, const std::string& model_id) {
  const std::string backend_id = ResolveModelID(model_id);
  auto spec = client.GetSpec(backend_id);
  if (!spec) {
    if (isNotFound(spec.error())) return Fail(clierrors::ErrModelNotFound(model_id));
    return Fail(clierrors::ErrFetchModelSpec(model_id, spec.error()));
  }
  const std::string returned = spec->model_id.empty() ? backend_id : spec->model_id;
  spec->model_id = PreferredModelID(model_id, returned);
  spec->agent_prompt = RewriteModelIDText(spec->agent_prompt, returned, spec->model_id);
  return spec;
}

}  // namespace lumora::models
