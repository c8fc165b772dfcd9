// The notebook card of a Client.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "python/client/client_object.hpp"
#include "python/future/future_object.hpp"

namespace molvex::client {

using namespace std::chrono_literals;

namespace {

// The style strings are placed between double quotes in style attributes, so the font name inside
// uses single quotes; a double quote would end the attribute. Each var(--jp-...) follows the
// JupyterLab theme and falls back to the fixed colour after the comma elsewhere.
constexpr const char* kCard =
    "display: inline-block; box-sizing: border-box; width: 100%; max-width: 520px; min-width: 280px; font-family: "
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; font-size: 13px; line-height: 1.55; color: "
    "var(--jp-content-font-color1, #1f2328); background: var(--jp-layout-color1, #ffffff); border: 1px solid "
    "var(--jp-border-color2, #d0d7de); border-radius: 8px; padding: 15px 18px 16px 18px;";
// Wrapping lets the dashboard button drop below the title when the card is narrow.
constexpr const char* kHeader =
    "display: flex; align-items: center; justify-content: space-between; flex-wrap: wrap; gap: 12px 18px; "
    "margin-bottom: 14px;";
constexpr const char* kTitle = "font-weight: 700; font-size: 15px;";
constexpr const char* kButton =
    "display: inline-flex; align-items: center; gap: 5px; background: var(--jp-brand-color1, #1976d2); color: #fff; "
    "border: 1px solid rgba(0, 0, 0, 0.16); box-shadow: 0 1px 2px rgba(0, 0, 0, 0.16); padding: 8px 14px; "
    "border-radius: 7px; text-decoration: none; font-size: 14px; line-height: 1.2; font-weight: 700; white-space: "
    "nowrap;";
constexpr const char* kRow = "display: flex; flex-wrap: wrap; gap: 12px 22px; margin: 4px 0 14px 0;";
constexpr const char* kFigure = "display: inline-flex; flex-direction: column; gap: 2px; min-width: 82px; padding: 2px 0;";
constexpr const char* kValue =
    "font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 16px; line-height: 1.15; "
    "font-weight: 700; white-space: nowrap;";
constexpr const char* kLabel = "color: var(--jp-content-font-color2, #57606a); font-size: 11.5px; white-space: nowrap;";
constexpr const char* kLine =
    "display: flex; align-items: baseline; gap: 7px; min-width: 0; color: var(--jp-content-font-color2, #57606a); "
    "font-size: 11.5px;";
constexpr const char* kLineLabel = "flex: 0 0 auto;";
// A flex item does not normally shrink below its content; min-width: 0 allows it, so that a long
// address is cut with an ellipsis instead of widening the card. One click selects the whole
// address.
constexpr const char* kAddress =
    "display: block; flex: 1 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; user-select: all; "
    "cursor: text; white-space: nowrap; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; "
    "font-size: 11.5px; line-height: 1.3; color: var(--jp-content-font-color2, #57606a);";

// fmt rounds a tie to the even digit, as the card wants (1280 bytes: "1.2 KiB").
std::string memory_text(uint64_t b) {
  const double d = static_cast<double>(b);
  // Units are tried from the largest down, so the first match wins and the order must stay. 1023
  // gives "1023 B", 1024 gives "1.0 KiB" and 1.5 * 2^30 gives "1.50 GiB".
  if (b >= (1ull << 40)) return fmt::format("{:.2f} TiB", d / std::pow(2.0, 40));
  if (b >= (1ull << 30)) return fmt::format("{:.2f} GiB", d / std::pow(2.0, 30));
  if (b >= (1ull << 20)) return fmt::format("{:.1f} MiB", d / std::pow(2.0, 20));
  if (b >= 1024) return fmt::format("{:.1f} KiB", d / 1024.0);
  return fmt::format("{} B", b);
}

}  // namespace

// Asks the scheduler for its totals, then builds the card from whatever came back. A failed send,
// a late answer or an answer of another kind only leaves out the row of figures; the card itself
// is still returned.
PyObject* client_repr_html(PyObject* self, PyObject*) {
  Borrow b(self, false);
  if (!b) return nullptr;
  ClientObject* c = as_client(self);
  client_io::ClientShared& shared = *c->shared;

  std::optional<SchedulerStateInfo> info;
  const uint64_t id = next_query_id();
  auto [tx, rx] = client_io::reply_channel<SchedulerQueryResponse>();
  {
    // The waiter is filed before the send, so that a quick answer finds it.
    std::lock_guard l(shared.queries_m);
    shared.pending_queries.insert_or_assign(id, std::move(tx));
  }
  // send returns an error or nothing, so the negation means the message went out. An error is not
  // raised here, because the card can do without the figures.
  if (!shared.send(Message{envelope::ToScheduler{SchedulerMessage{sched_msg::QuerySchedulerState{id, {}, false, false}}}})) {
    std::optional<SchedulerQueryResponse> answer;
    client_io::ReplyWait got;
    {
      py::AllowThreads unlocked;
      // Limits how long a silent scheduler can hold up the notebook's display to about a second,
      // with the interpreter lock released meanwhile.
      got = rx.wait_for(1s, answer);
    }
    if (got == client_io::ReplyWait::Value) {
      if (auto* st = std::get_if<query_resp::SchedulerState>(&answer->variant())) info = std::move(st->state);
    }
  }
  {
    // Runs on every outcome, so a query that was never answered leaves no entry behind. Erasing an
    // id that is already gone does nothing.
    std::lock_guard l(shared.queries_m);
    shared.pending_queries.erase(id);
  }

  // There are two levels: an empty outer value means failure with the Python error set, an empty
  // inner one means there is no dashboard address and so no button.
  auto url = dashboard_url(c);
  if (!url) return nullptr;
  // Escaped once for both uses below, the title attribute and the visible text.
  const std::string address = future::html_escape(c->scheduler_address);

  std::string html = fmt::format("<div class=\"molvex-client-card\" style=\"{}\"><div style=\"{}\"><span style=\"{}\">"
                                 "molvex.Client</span>",
                                 kCard, kHeader, kTitle);
  if (*url) {
    html += fmt::format("<a class=\"molvex-client-dashboard-button\" href=\"{}\" target=\"_blank\" "
                        "rel=\"noopener noreferrer\" aria-label=\"Open Molvex dashboard\" style=\"{}\">"
                        "Dashboard &#8599;</a>",
                        future::html_escape(**url), kButton);
  }
  html += "</div>";
  if (info) {
    html += fmt::format("<div class=\"molvex-client-stats\" style=\"{}\">", kRow);
    // The value goes in unescaped, which suits the formatted numbers passed here; text from
    // elsewhere would have to go through html_escape first.
    auto figure = [&](const std::string& value, const char* label) {
      html += fmt::format("<div style=\"{}\"><span style=\"{}\">{}</span><span style=\"{}\">{}</span></div>", kFigure,
                          kValue, value, kLabel, label);
    };
    figure(std::to_string(info->n_workers), "Workers");
    figure(std::to_string(info->total_threads), "Cores");
    figure(memory_text(info->total_memory), "Memory");
    html += "</div>";
  }
  // The last two closing tags end this line and then the card opened at the start; the header and
  // the figures have closed their own.
  html += fmt::format("<div class=\"molvex-client-scheduler\" style=\"{}\"><span style=\"{}\">Scheduler</span>"
                      "<code title=\"{}\" style=\"{}\">{}</code></div></div>",
                      kLine, kLineLabel, address, kAddress, address);
  return PyUnicode_FromStringAndSize(html.data(), static_cast<Py_ssize_t>(html.size()));
}

}  // namespace molvex::client
