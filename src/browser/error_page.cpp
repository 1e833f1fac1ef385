/*
 * Builds the error page as a single string with its styles inline, so that it needs no further
 * request to display.
 */
#include "browser/error_page.h"

#include "support/text_escape.h"

namespace zq {

// Both values stand in paragraph text and pass through escapeLessThan, so a "<" in either cannot
// start a tag. Keep them out of attributes and script, where a quote could end the value.
std::string browserErrorPage(const std::string& failedAddress, const std::string& description) {
  return "<html><head><meta charset=\"utf-8\"><style>\n"
         "body{margin:0;background:#0b0d14;color:#e5e7eb;font-family:-apple-system,BlinkMacSystemFont,sans-serif;"
         "display:flex;align-items:center;justify-content:center;height:100vh}\n"
         ".card{max-width:520px;padding:28px;border:1px solid rgba(255,255,255,.12);border-radius:18px;"
         "background:rgba(255,255,255,.04);text-align:center}\n"
         "h2{font-size:18px;margin:0 0 10px}p{font-size:12px;line-height:1.7;color:#9ca3af;word-break:break-all}\n"
         "button{margin-top:14px;padding:8px 16px;border:0;border-radius:9px;background:#6366f1;color:white;"
         "cursor:pointer}\n"
         "</style></head><body><div class=\"card\"><h2>这个页面没有加载成功</h2>\n"
         "<p>" +
         escapeLessThan(failedAddress) +
         "</p>\n"
         "<p>" +
         escapeLessThan(description) +
         "</p>\n"
         "<button onclick=\"location.reload()\">重新加载</button></div></body></html>";
}

}  // namespace zq
