-- Run by lighttpd's mod_magnet once a request's headers are in: refuses it with
-- 429 while its address already holds more than `limit` connections (open ones
-- still sending their headers count too), so that one address that holds
-- connections open gets no further answers. lighttpd has no limit that acts
-- before a connection is accepted; the firewall's is the one for that.
local limit = 128
local r = lighty.r
local addr = r.req_attr["request.remote-addr"]
local n = 0
for other in lighty.server.irequests() do
  if other.req_attr["request.remote-addr"] == addr then
    n = n + 1
    if n > limit then return 429 end
  end
end
