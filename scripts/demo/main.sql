-- The main database's own rows: the tenants and the control centre's identifier.
-- psql variables: main_cc, north_cc, south_cc.
INSERT INTO tenant VALUES
  (1, '__default__', :'main_cc'),
  (2, 'north', :'north_cc'),
  (3, 'south', :'south_cc');
INSERT INTO sys_config VALUES (1, 'site_name', 'demo'), (2, 'cc_uuid', :'main_cc');
