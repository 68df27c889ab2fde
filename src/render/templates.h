// The page template set and the render operations. Every "*.html" of the
// template folder, then of its "admin" sub-folder (replacing a front template of
// the same name), is parsed into one immutable set, swapped whole under its
// lock; renders share it and bind the page language per render. A page is
// rendered into a buffer first, so a failure answers 500 with the error text
// and never a half page. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/status.h"
#include "render/page_data.h"
#include "render/tpl/template.h"

namespace tq::render {

// Sets the template folder and reloads; a failure is logged "init templates: %v".
void InitTemplates(const std::string& folder);
// Parses the current folder into a new set and publishes it on success; with no
// file at all, keeps the old set. A failed parse keeps the old set.
Status ReloadTemplates();
// The current template folder ("./template/default" by default).
std::string CurrentTemplateFolder();
// The published set, or null before the first successful reload.
std::shared_ptr<const tpl::TemplateSet> CurrentTemplateSet();

// Renders `name` with any data (T in the default language) or a page record.
void RenderTemplate(Response& res, std::string_view name, const tpl::Value& data);
void RenderTemplate(Response& res, std::string_view name, const TemplateData& data);
void RenderTemplateWithStatus(Response& res, std::string_view name, const tpl::Value& data,
                              int status);
void RenderTemplateWithStatus(Response& res, std::string_view name, const TemplateData& data,
                              int status);

// Completes the record from the request (language, lang tag, switcher, the
// "lang" cookie) and renders it; the status form is used by the 404 page.
void RenderTemplateR(Response& res, const Request& req, std::string_view name, TemplateData data);
void RenderTemplateRWithStatus(Response& res, const Request& req, std::string_view name,
                               int status, TemplateData data);

// RenderTemplateR for a page that many visitors see alike (a document, a
// folder, the home page), kept per `key` (its path): when the completed record
// equals the one the kept page was made from, with the same templates, the
// same translations (I18n::Version) and the same asset links
// (AssetLinksVersion), the kept page is the answer instead of a new rendering.
// Anything that differs (a count, the language, a session, a changed file)
// gives a new rendering, which is kept in turn. At most 4 MiB of pages and
// records are kept, the least recently used going first.
void RenderKeptTemplate(Response& res, const Request& req, std::string_view key,
                        std::string_view name, TemplateData data);

// The function map of the set; `lang` binds T (empty: the default language).
tpl::FuncMap TemplateFuncs(const std::string& lang);
// The value as compact JSON with <, > and & escaped; "null" when it has no form.
std::string JSONForScript(const tpl::Value& v);

}  // namespace tq::render
