-- wrk: GET random tiles of the set; the list comes from TILES_FILE (one path a line).
local paths = {}

function setup(thread)
  thread:set("seed", math.random(1, 1e9))
end

function init(args)
  math.randomseed(seed)
  for line in io.lines(os.getenv("TILES_FILE")) do paths[#paths + 1] = line end
end

function request()
  return wrk.format("GET", paths[math.random(#paths)])
end
