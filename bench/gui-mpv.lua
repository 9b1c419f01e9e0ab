-- bench/gui.sh loads this into mpv: it writes mpv's dropped-frame
-- counters, frame number and delayed-frame counter at the start and the
-- end of the measured seconds, on one line,
-- "VO DECODER FRAME DELAYED VO DECODER FRAME DELAYED", to the file
-- gui-bench-out: the same counters bench/gui.el reads in Emacs's players.
local out = mp.get_opt("gui-bench-out")
local warmup = tonumber(mp.get_opt("gui-bench-warmup"))
local measure = tonumber(mp.get_opt("gui-bench-measure"))

local function counters()
  return string.format("%d %d %d %d",
    mp.get_property_number("frame-drop-count", 0),
    mp.get_property_number("decoder-frame-drop-count", 0),
    mp.get_property_number("estimated-frame-number", 0),
    mp.get_property_number("vo-delayed-frame-count", 0))
end

mp.add_timeout(warmup, function()
  local before = counters()
  mp.add_timeout(measure, function()
    local file = io.open(out, "w")
    file:write(before, " ", counters(), "\n")
    file:close()
  end)
end)
