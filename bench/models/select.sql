-- Every row of res_view (10,000), the statement GetAllRes runs.
SELECT "obj_uuid", "obj_name", "obj_type", "obj_subtype", "config_addr", "config_port", "data_addr", "phy_type", "os_type", "proxy_switch", "npsvr_uuid", "create_time", "user_uuid", "is_ssl" FROM "res_view";
