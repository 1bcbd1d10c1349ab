#include "cmd/cost.hpp"

#include "platform/term.hpp"

namespace lumora::cmd {

std::string CostOf(const generation::TaskStatus& task) {
  return task.usage ? task.usage->cost : "";
}

std::string CostNotice(const generation::TaskStatus& task) {
  if (!task.usage || task.usage->cost.empty()) return "";
  const generation::UsageInfo& usage = *task.usage;
  std::string text = "Cost: " + term::Printable(usage.cost);
  if (usage.quantity != 0 && !usage.unit_price.empty()) {
    text += " (" + std::to_string(usage.quantity) + " \u00d7 " + term::Printable(usage.unit_price) +
            ")";
  }
  return text;
}

void PrintCostNotice(Context& context, const generation::TaskStatus& task) {
  const std::string notice = CostNotice(task);
  if (notice.empty()) return;
  context.err << notice << "\n";
  context.err.flush();
}

}  // namespace lumora::cmd
