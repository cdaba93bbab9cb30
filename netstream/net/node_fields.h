// The node fields' vocabulary: the names of the fields a node publishes
// about itself (NUL-padded to 32 bytes on the wire) and the values they
// take. The presence service, the daemon host that keeps the local fields
// and the application's session records all use these.
#pragma once

// Node field names (NUL-padded to 32 bytes on the wire).
inline constexpr const char* node_userid_field = "node.userid.field";
inline constexpr const char* node_firstname_field = "node.firstname.field";
inline constexpr const char* node_lastname_field = "node.lastname.field";
inline constexpr const char* node_status_field = "node.status.field";
inline constexpr const char* node_gender_field = "node.gender.field";
inline constexpr const char* node_birthday_field = "node.birthday.field";
inline constexpr const char* node_avatar_field = "node.avatar.field";
inline constexpr const char* node_binder_direction_field = "node.binder.direction.field";

// Node field values.
inline constexpr const char* status_online_value = "status.online.value";
inline constexpr const char* status_away_value = "status.away.value";
inline constexpr const char* status_busy_value = "status.busy.value";
inline constexpr const char* status_offline_value = "status.offline.value";
inline constexpr const char* gender_male_value = "gender.male.value";
inline constexpr const char* gender_female_value = "gender.female.value";
inline constexpr const char* gender_none_value = "gender.none.value";
inline constexpr const char* birthday_invalid_value = "birthday.invalid.value";
inline constexpr const char* direction_none_value = "direction.none.value";
inline constexpr const char* direction_outgoing_value = "direction.outgoing.value";
inline constexpr const char* direction_incoming_value = "direction.incoming.value";
inline constexpr const char* direction_bidirectional_value = "direction.bidirectional.value";

// The four status values in the order of p2p_status_e (online, away, busy,
// offline).
inline constexpr const char* node_status_values[] = {status_online_value, status_away_value, status_busy_value,
                                                     status_offline_value};
