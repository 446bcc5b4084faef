// English texts keyed by the exact Portuguese text; filled in with the translator.
const MOXEL_EN = {};
