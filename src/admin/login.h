// Password sign-in and password change: the login page "/admin/login" (form
// posts and script posts), the sign-in API "/api/admin/login" and the change
// API "/api/admin/password". Secrets are read from the request body only.
// Failed sign-ins are braked per client address (login_throttle.h) before
// the captcha and the password are looked at. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"

namespace tq::admin {

// The translated message of a failed captcha check: the error text holding
// "required", "expired" or "incorrect" gives admin.captcha_required,
// admin.captcha_expired or admin.captcha_incorrect; anything else
// admin.captcha_failed.
std::string mapLoginCaptchaError(std::string_view lang, std::string_view captcha_error);

// The console's "/login", any method, no session needed. A request with a
// session goes to "/admin"; a GET (any method but POST) shows the page; a
// POST signs in. A script request ("X-Requested-With: XMLHttpRequest") is
// always answered 200 with {"success":..., "message":..., "redirect":...}.
void handleAdminLoginPage(const Request& req, Response& res);

// "/api/admin/login": POST only. Answers 405, 413, 403 (local sign-in off),
// 429 (too many failures from the address), 400 (captcha), 401 (credentials)
// or 200 {"data":{"username":...},"message":"ok"} with the session cookies.
void HandleAdminLoginAPI(const Request& req, Response& res);

// "/api/admin/password": behind the gate, POST only, JSON body
// {"old_password","new_password"} whatever the content type. Answers 405,
// 413, 400 "old password required" / "password too short" / "old password
// incorrect", 500 with the policy's or the database's text, or 200
// "password updated" with new session cookies: the new password hash ends
// every other session of the account, this one goes on.
void HandleAdminPasswordAPI(const Request& req, Response& res);

}  // namespace tq::admin
