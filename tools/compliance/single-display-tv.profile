# SPDX-License-Identifier: MIT
# dispmw-compliance --profile: what a single-display TV has not got.
# One command a line (its catalogue name, or the export that sends it),
# then why; '#' starts a comment.  A command named here that fails every
# time is "OK (Not Supported)"; one that answers is a warning.
SetDispSpanMode      one panel: no picture to span across displays
GetDispSpanMode      one panel: no picture to span across displays
Set_CVBS_DAC_Switch  no analogue (CVBS) output
