// placeholder until the format library lands
