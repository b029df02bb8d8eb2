-- A headless session around one VST3 plug-in: a stereo track whose first
-- processor plays a fixed test signal, the plug-in after it. The environment
-- says what to do:
--   PLUGIN   the plug-in's name as the scan lists it
--   DIR      a fresh folder for the session
--   SET      "Label=value;Label=value" (plain values, by parameter name)
--   SECONDS  length of the export
--   MODE     "create" (build, set, export, save) or "reload" (load, report, export again)
-- It prints lines "param <label>=<value>", "latency <n>", "bus ..." and
-- "exported" for the test to read; the WAV is DIR/export.wav.

local plugin_name = os.getenv ("PLUGIN")
local dir = os.getenv ("DIR")
local mode = os.getenv ("MODE") or "create"
local seconds = tonumber (os.getenv ("SECONDS_LONG") or "2")
local rate = 48000

AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)

local s
if mode == "create" then
	s = create_session (dir .. "/session", "solka_test", rate)
else
	s = load_session (dir .. "/session", "solka_test")
end
assert (s, "no session")

local track
if mode == "create" then
	local tl = s:new_audio_track (2, 2, nil, 1, "Stereo", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	track = tl:front ()
	local gen = ARDOUR.LuaAPI.new_luaproc (s, "SOLKA Test Signal")
	assert (not gen:isnil (), "no test signal script")
	track:add_processor_by_index (gen, 0, nil, true)
	local proc = ARDOUR.LuaAPI.new_plugin (s, plugin_name, ARDOUR.PluginType.VST3, "")
	assert (not proc:isnil (), "plug-in not found: " .. plugin_name)
	track:add_processor_by_index (proc, 1, nil, true)
else
	track = s:route_by_name ("Stereo"):to_track ()
end

local proc = track:nth_plugin (1)  -- after the test signal
assert (not proc:isnil (), "no plug-in on the track")
local plugin = proc:to_insert ():plugin (0)

-- Parameters by name.
local function index_of (label)
	for i = 0, plugin:parameter_count () - 1 do
		if plugin:parameter_label (i) == label then return i end
	end
	return nil
end
if mode == "create" then
	for pair in string.gmatch (os.getenv ("SET") or "", "[^;]+") do
		local label, value = string.match (pair, "^(.-)=(.*)$")
		local i = index_of (label)
		assert (i, "no parameter named " .. label)
		assert (ARDOUR.LuaAPI.set_processor_param (proc, i, tonumber (value)), "cannot set " .. label)
	end
end
for i = 0, plugin:parameter_count () - 1 do
	print (string.format ("param %s=%.6f", plugin:parameter_label (i), ARDOUR.LuaAPI.get_processor_param (proc, i)))
end
print ("latency " .. tostring (proc:signal_latency ()))
print ("buses " .. tostring (plugin:get_info ().n_inputs:n_audio ()) .. " " .. tostring (plugin:get_info ().n_outputs:n_audio ()))

-- Export the master bus over the first seconds.
local e = s:simple_export ()
e:set_folder (dir)
e:set_range (0, seconds * rate)
assert (e:set_preset ("5d2c3f4e-7a61-4b7e-9c21-0f3b8a6e5a11"), "no export preset")
assert (e:check_outputs (), "nothing to export")
assert (e:run_export (), "export failed")
print ("exported")

if mode == "create" then s:save_state ("", false, false, false, false, false) end
-- Every reference into the session goes before the session does: a track,
-- plug-in or export collected only when the Lua state ends is destroyed
-- against the freed session (reads and writes of freed memory in the host).
e = nil
plugin = nil
proc = nil
track = nil
collectgarbage ()
collectgarbage ()
close_session ()
