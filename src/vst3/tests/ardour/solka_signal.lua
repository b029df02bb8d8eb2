ardour {
	["type"]    = "dsp",
	name        = "SOLKA Test Signal",
	category    = "Utility",
	license     = "MIT",
	author      = "SOLKA tests",
	description = [[A fixed test signal from the transport's start: two tones, left and right apart]]
}
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
local pos = 0
function dsp_run (ins, outs, n_samples)
	local l, r = {}, {}
	local rolling = Session:transport_rolling ()
	for s = 1, n_samples do
		if rolling then
			local t = pos / 48000
			l[s] = 0.5 * math.sin (2 * math.pi * 220 * t) * (0.5 + 0.5 * math.sin (2 * math.pi * 1.5 * t))
			r[s] = 0.3 * math.sin (2 * math.pi * 1000 * t)
			pos = pos + 1
		else
			l[s] = 0; r[s] = 0
		end
	end
	outs[1]:set_table (l, n_samples)
	outs[2]:set_table (r, n_samples)
end
