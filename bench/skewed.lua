-- wrk: GET tiles with a skewed popularity, as map traffic has: HOT_SHARE of the
-- requests (default 0.9) go to HOT_TILES tiles (default 300), the rest to any
-- tile of the set. The hot tiles are the same for every run; the list comes
-- from TILES_FILE (one path a line).
local paths = {}
local hot = {}
local hot_share = tonumber(os.getenv("HOT_SHARE") or "0.9")

function setup(thread)
  thread:set("seed", math.random(1, 1e9))
end

function init(args)
  for line in io.lines(os.getenv("TILES_FILE")) do paths[#paths + 1] = line end
  math.randomseed(42)
  for i = 1, tonumber(os.getenv("HOT_TILES") or "300") do hot[i] = paths[math.random(#paths)] end
  math.randomseed(seed)
end

function request()
  if math.random() < hot_share then
    return wrk.format("GET", hot[math.random(#hot)])
  end
  return wrk.format("GET", paths[math.random(#paths)])
end
