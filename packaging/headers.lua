-- Run by lighttpd's mod_magnet as each answer starts: gives every answer the
-- security headers it does not carry yet. The programs set their own (a page's
-- Content-Security-Policy names the origins its forms post to; the discovery
-- document and the key set may be cached), and those are left as they are, so
-- what this adds reaches lighttpd's own answers: 404, 403, 413, 500 and the like.
local r = lighty.r
local h = r.resp_header
local defaults = {
  ["X-Content-Type-Options"] = "nosniff",
  ["X-Frame-Options"] = "DENY",
  ["Content-Security-Policy"] = "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
  ["Referrer-Policy"] = "no-referrer",
}
-- An error is never worth keeping; the stylesheet is.
if r.req_item.http_status >= 400 then defaults["Cache-Control"] = "no-store" end
for name, value in pairs(defaults) do
  if h[name] == nil then h[name] = value end
end
