// placeholder until its subsystem lands
