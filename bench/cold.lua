-- wrk: GET every tile of the list once (a cold pass), then exit; the caller
-- times the whole run. Run it with one thread (-t1).
local paths = {}
local next_index = 1
local done_count = 0

function init(args)
  for line in io.lines(os.getenv("TILES_FILE")) do paths[#paths + 1] = line end
end

function request()
  local path = paths[math.min(next_index, #paths)]
  next_index = next_index + 1
  return wrk.format("GET", path)
end

function response(status, headers, body)
  if status ~= 200 then io.stderr:write("status " .. status .. "\n") end
  done_count = done_count + 1
  if done_count >= #paths then os.exit(0) end
end
